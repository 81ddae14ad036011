/* Folding a collect table's changelog into its current table; see
   fold_changelog.h. */

#include "fold_changelog.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* C11 has no strdup. The copy lets a column name outlive the schema it came from; NULL means no
   memory. */
static char* copy_of(const char* text) {
  const size_t size = strlen(text) + 1;
  char* copy = malloc(size);
  if (copy) memcpy(copy, text, size);
  return copy;
}

/* A missing bitmap means the column has no nulls. Bits count from the lowest of each byte and
   include the array's offset: row 3 at offset 7 is i = 10, bit 2 of byte 1. */
static int is_valid(const struct ArrowArray* column, int64_t row) {
  const uint8_t* validity = (const uint8_t*)column->buffers[0];
  if (!validity) return 1;
  const int64_t i = row + column->offset;
  return (validity[i / 8] >> (i % 8)) & 1;
}

/* snprintf's contract: the length of the whole text, what fits written. */
static size_t put(char* out, size_t out_size, const char* text, size_t length) {
  /* With out_size 0, out may be NULL and only the length is given, which row_text uses to measure.
     The test also keeps out_size - 1 from wrapping around. */
  if (out_size > 0) {
    const size_t n = length < out_size - 1 ? length : out_size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
  }
  return length;
}

/* The shortest of %.15g to %.17g that reads back as the same double. */
static size_t double_text(double value, char* out, size_t out_size) {
  char text[32];
  /* 0.1 stops at 15 digits, while 0.1 + 0.2 needs all 17: 0.30000000000000004. A NaN never equals
     itself, so it runs through all three tries and keeps the last text. */
  for (int digits = 15; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, value);
    if (strtod(text, NULL) == value) break;
  }
  return put(out, out_size, text, strlen(text));
}

/* A decimal128 cell: 16 bytes of two's complement, little-endian, at `scale`. */
static size_t decimal_text(const uint8_t* bytes, int scale, char* out, size_t out_size) {
  unsigned __int128 magnitude = 0;
  for (int b = 15; b >= 0; --b) magnitude = (magnitude << 8) | bytes[b];
  const int negative = (bytes[15] & 0x80) != 0;
  /* Negating in unsigned arithmetic also holds for the lowest value, whose magnitude does not fit
     the signed type. */
  if (negative) magnitude = ~magnitude + 1;
  char digits[48];
  int n = 0;
  /* Digits come out lowest first. Going on until n exceeds the scale pads with zeros up to one
     digit before the point: 5 at scale 2 gives 5, 0, 0 and is written as 0.05. */
  do {
    digits[n++] = (char)('0' + (int)(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0 || n <= scale);
  char text[52];
  size_t length = 0;
  if (negative) text[length++] = '-';
  for (int i = n - 1; i >= 0; --i) {
    text[length++] = digits[i];
    if (i == scale && scale > 0) text[length++] = '.';
  }
  return put(out, out_size, text, length);
}

size_t arrow_cell_text(const struct ArrowSchema* type, const struct ArrowArray* column, int64_t row, char* out,
                       size_t out_size) {
  if (!is_valid(column, row)) return put(out, out_size, "null", 4);
  const int64_t i = row + column->offset;
  const char* format = type->format;
  char text[64];
  if (strncmp(format, "d:", 2) == 0) {
    /* "d:precision,scale" */
    const char* comma = strchr(format, ',');
    const int scale = comma ? atoi(comma + 1) : 0;
    return decimal_text((const uint8_t*)column->buffers[1] + 16 * i, scale, out, out_size);
  }
  /* Only one-letter formats reach the cases below. Longer ones, such as those of timestamps,
     become '?' and print as their format in angle brackets. */
  const char letter = format[0] != '\0' && format[1] == '\0' ? format[0] : '?';
  switch (letter) {
    case 'l': snprintf(text, sizeof text, "%" PRId64, ((const int64_t*)column->buffers[1])[i]); break;
    case 'i': snprintf(text, sizeof text, "%" PRId32, ((const int32_t*)column->buffers[1])[i]); break;
    case 's': snprintf(text, sizeof text, "%" PRId16, ((const int16_t*)column->buffers[1])[i]); break;
    case 'c': snprintf(text, sizeof text, "%" PRId8, ((const int8_t*)column->buffers[1])[i]); break;
    case 'g': return double_text(((const double*)column->buffers[1])[i], out, out_size);
    /* The float is widened first, so its text is that of the double: 0.1f shows as
       0.10000000149011612. */
    case 'f': return double_text(((const float*)column->buffers[1])[i], out, out_size);
    case 'b': {
      const int set = (((const uint8_t*)column->buffers[1])[i / 8] >> (i % 8)) & 1;
      return set ? put(out, out_size, "true", 4) : put(out, out_size, "false", 5);
    }
    case 'u': {
      /* Cell i spans offsets[i] to offsets[i + 1] in the data buffer and has no ending zero, so
         its length is passed along. */
      const int32_t* offsets = (const int32_t*)column->buffers[1];
      const char* data = (const char*)column->buffers[2];
      return put(out, out_size, data + offsets[i], (size_t)(offsets[i + 1] - offsets[i]));
    }
    default: snprintf(text, sizeof text, "<%s>", format); break;
  }
  return put(out, out_size, text, strlen(text));
}

/* ---- the table ---- */

static uint64_t text_hash(const char* text) {
  uint64_t h = 1469598103934665603u;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) h = (h ^ *p) * 1099511628211u;
  return h;
}

/* The slot of the row with this text, or of the empty slot it would take. */
static size_t slot_of(const folded_table* table, const char* text) {
  /* The mask works as a remainder because slot_count is a power of two. A slot holds a row's index
     plus one, 0 meaning empty, and the search ends because apply keeps at least half the slots
     empty. */
  size_t s = (size_t)text_hash(text) & (table->slot_count - 1);
  while (table->slots[s] != 0 && strcmp(table->rows[table->slots[s] - 1].text, text) != 0) {
    s = (s + 1) & (table->slot_count - 1);
  }
  return s;
}

/* Nothing is changed until the new array exists, so a failure leaves the old index usable. Rows
   must be placed again after slot_count is set, since the mask decides their slots. */
static int grow_slots(folded_table* table) {
  const size_t count = table->slot_count == 0 ? 64 : table->slot_count * 2;
  size_t* slots = calloc(count, sizeof *slots);
  if (!slots) return -1;
  free(table->slots);
  table->slots = slots;
  table->slot_count = count;
  for (size_t r = 0; r < table->row_count; ++r) table->slots[slot_of(table, table->rows[r].text)] = r + 1;
  return 0;
}

/* Adds `change` to the count of the row with this text (which it takes). */
static int apply(folded_table* table, char* text, int64_t change, char* error, size_t error_size) {
  /* Grows before the lookup, so slot_of never meets an empty index and s stays valid below. With
     64 slots, 31 rows still pass (2 * 32 = 64), and 32 rows grow it to 128. */
  if (2 * (table->row_count + 1) > table->slot_count && grow_slots(table) != 0) {
    free(text);
    snprintf(error, error_size, "out of memory");
    return -1;
  }
  const size_t s = slot_of(table, text);
  if (table->slots[s] != 0) {
    folded_row* row = &table->rows[table->slots[s] - 1];
    free(text);
    if (row->count + change < 0) {
      snprintf(error, error_size, "a row taken back that is not there: %s", row->text);
      return -1;
    }
    /* A row that falls to 0 keeps its place, so no probe path is broken and a later insert finds
       it again. */
    row->count += change;
    return 0;
  }
  if (change < 0) {
    snprintf(error, error_size, "a row taken back that is not there: %s", text);
    free(text);
    return -1;
  }
  /* Rows may move here, which is why the slots hold indexes and not pointers. On failure the old
     array is still in the table for folded_table_free. */
  folded_row* rows = realloc(table->rows, (table->row_count + 1) * sizeof *rows);
  if (!rows) {
    free(text);
    snprintf(error, error_size, "out of memory");
    return -1;
  }
  table->rows = rows;
  table->rows[table->row_count] = (folded_row){text, change};
  table->slots[s] = ++table->row_count;
  return 0;
}

/* The cells of one row from column `first` on, joined by tabs, in a new string. */
static char* row_text(const struct ArrowSchema* schema, const struct ArrowArray* batch, int64_t row, int64_t first) {
  size_t size = 0;
  for (int64_t c = first; c < batch->n_children; ++c) {
    /* The extra byte per cell pays for its tab. Cells 7 and 12 give size 2 + 3 = 5, and the 6
       bytes allocated hold the 5 needed, ending zero included. */
    size += arrow_cell_text(schema->children[c], batch->children[c], row, NULL, 0) + 1;
  }
  char* text = malloc(size + 1);
  if (!text) return NULL;
  size_t at = 0;
  for (int64_t c = first; c < batch->n_children; ++c) {
    if (c > first) text[at++] = '\t';
    at += arrow_cell_text(schema->children[c], batch->children[c], row, text + at, size + 1 - at);
  }
  text[at] = '\0';
  return text;
}

static int fold_batch(folded_table* table, const struct ArrowSchema* schema, const struct ArrowArray* batch,
                      char* error, size_t error_size) {
  const int64_t first = table->changelog ? 1 : 0;
  for (int64_t r = 0; r < batch->length; ++r) {
    int64_t change = 1;
    if (table->changelog) {
      char kind[16];
      /* A null kind reads as "null" and so is refused as unknown below. */
      arrow_cell_text(schema->children[0], batch->children[0], r, kind, sizeof kind);
      if (strcmp(kind, "update_before") == 0 || strcmp(kind, "delete") == 0) {
        change = -1;
      } else if (strcmp(kind, "insert") != 0 && strcmp(kind, "update_after") != 0) {
        snprintf(error, error_size, "a row of unknown kind '%s'", kind);
        return -1;
      }
    }
    char* text = row_text(schema, batch, r, first);
    if (!text) {
      snprintf(error, error_size, "out of memory");
      return -1;
    }
    if (apply(table, text, change, error, error_size) != 0) return -1;
    ++table->changes;
  }
  return 0;
}

int fold_changelog(struct ArrowArrayStream* stream, folded_table* table, char* error, size_t error_size) {
  /* Zeroing first makes folded_table_free valid after any failure, even one in get_schema. */
  memset(table, 0, sizeof *table);
  struct ArrowSchema schema;
  if (stream->get_schema(stream, &schema) != 0) {
    snprintf(error, error_size, "schema: %s", stream->get_last_error(stream));
    return -1;
  }
  int status = 0;
  table->changelog = schema.n_children > 0 && strcmp(schema.children[0]->name, "row_kind") == 0;
  const int64_t first = table->changelog ? 1 : 0;
  table->column_count = (size_t)(schema.n_children - first);
  /* The extra element avoids a zero-size request, whose NULL would look like no memory; the zeroed
     entries can be freed even when a copy failed. */
  table->column_names = calloc(table->column_count + 1, sizeof *table->column_names);
  for (size_t c = 0; table->column_names && c < table->column_count; ++c) {
    table->column_names[c] = copy_of(schema.children[first + (int64_t)c]->name);
    if (!table->column_names[c]) status = -1;
  }
  if (!table->column_names || status != 0) {
    snprintf(error, error_size, "out of memory");
    status = -1;
  }
  while (status == 0) {
    struct ArrowArray batch;
    if (stream->get_next(stream, &batch) != 0) {
      snprintf(error, error_size, "stream: %s", stream->get_last_error(stream));
      status = -1;
      break;
    }
    if (!batch.release) break; /* the end */
    status = fold_batch(table, &schema, &batch, error, error_size);
    /* Released after a failed fold too; the table keeps only its own copies of the texts. */
    batch.release(&batch);
  }
  schema.release(&schema);
  return status;
}

/* Takes a table at any stage of a fold. Zeroing it at the end makes a second call do nothing. */
void folded_table_free(folded_table* table) {
  for (size_t c = 0; table->column_names && c < table->column_count; ++c) free(table->column_names[c]);
  free(table->column_names);
  for (size_t r = 0; r < table->row_count; ++r) free(table->rows[r].text);
  free(table->rows);
  free(table->slots);
  memset(table, 0, sizeof *table);
}
