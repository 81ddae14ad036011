/* A host program: opens an engine with defaults, declares a JSON-lines file
   of bids and two outputs (another JSON-lines file and a collect table),
   inserts the bids above a price into both, and prints the collected rows
   read back as an Arrow C stream.

   Usage: collect_rows <bids.jsonl> <output.jsonl> */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rivul/rivul.h>

/* The path as a SQL string literal: quotes doubled. */
static char* sql_literal(const char* text) {
  size_t quotes = 0;
  for (const char* p = text; *p; ++p) quotes += *p == '\'';
  char* out = malloc(strlen(text) + quotes + 3);
  if (!out) return NULL;
  char* w = out;
  *w++ = '\'';
  for (const char* p = text; *p; ++p) {
    if (*p == '\'') *w++ = '\'';
    *w++ = *p;
  }
  *w++ = '\'';
  *w = '\0';
  return out;
}

static int is_valid(const struct ArrowArray* column, int64_t row) {
  const uint8_t* validity = (const uint8_t*)column->buffers[0];
  if (!validity) return 1;
  const int64_t i = row + column->offset;
  return (validity[i / 8] >> (i % 8)) & 1;
}

/* One cell of the column types this table has: int64 ("l") and utf8 ("u"). */
static void print_cell(const struct ArrowSchema* type, const struct ArrowArray* column, int64_t row) {
  if (!is_valid(column, row)) {
    printf("null");
    return;
  }
  const int64_t i = row + column->offset;
  if (strcmp(type->format, "l") == 0) {
    printf("%" PRId64, ((const int64_t*)column->buffers[1])[i]);
  } else if (strcmp(type->format, "u") == 0) {
    const int32_t* offsets = (const int32_t*)column->buffers[1];
    const char* data = (const char*)column->buffers[2];
    printf("%.*s", (int)(offsets[i + 1] - offsets[i]), data + offsets[i]);
  } else {
    printf("<%s>", type->format);
  }
}

static int print_stream(struct ArrowArrayStream* stream) {
  struct ArrowSchema schema;
  if (stream->get_schema(stream, &schema) != 0) {
    fprintf(stderr, "schema: %s\n", stream->get_last_error(stream));
    return 1;
  }
  for (int64_t c = 0; c < schema.n_children; ++c) printf("%s%s", c ? "\t" : "", schema.children[c]->name);
  printf("\n");
  int64_t rows = 0;
  for (;;) {
    struct ArrowArray batch;
    if (stream->get_next(stream, &batch) != 0) {
      fprintf(stderr, "stream: %s\n", stream->get_last_error(stream));
      schema.release(&schema);
      return 1;
    }
    if (!batch.release) break; /* the end */
    for (int64_t r = 0; r < batch.length; ++r) {
      for (int64_t c = 0; c < batch.n_children; ++c) {
        if (c) printf("\t");
        print_cell(schema.children[c], batch.children[c], r);
      }
      printf("\n");
    }
    rows += batch.length;
    batch.release(&batch);
  }
  schema.release(&schema);
  fprintf(stderr, "%" PRId64 " row(s)\n", rows);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <bids.jsonl> <output.jsonl>\n", argv[0]);
    return 2;
  }
  fprintf(stderr, "rivul %s (C interface %d)\n", rivul_version(), rivul_abi_version());

  rivul_engine* engine = rivul_engine_open(NULL);
  if (!engine) {
    fprintf(stderr, "open: %s\n", rivul_open_error());
    return 1;
  }

  char* in = sql_literal(argv[1]);
  char* out = sql_literal(argv[2]);
  const char* format =
      "CREATE TABLE bids (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, "
      "date_time VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = %s);\n"
      "CREATE TABLE expensive (auction BIGINT, bidder BIGINT, price_eur BIGINT, channel VARCHAR) "
      "WITH (connector = 'file', format = 'json', path = %s);\n"
      "CREATE TABLE shown (auction BIGINT, bidder BIGINT, price_eur BIGINT, channel VARCHAR) "
      "WITH (connector = 'collect');\n"
      "INSERT INTO expensive SELECT auction, bidder, price * 908 / 1000 AS price_eur, channel FROM bids "
      "WHERE price > 5000;\n"
      "INSERT INTO shown SELECT auction, bidder, price * 908 / 1000 AS price_eur, channel FROM bids "
      "WHERE price > 5000;\n";
  int status = 1;
  char* sql = NULL;
  if (in && out) {
    const size_t size = strlen(format) + strlen(in) + strlen(out) + 1;
    sql = malloc(size);
    if (sql) snprintf(sql, size, format, in, out);
  }
  if (!sql) {
    fprintf(stderr, "out of memory\n");
  } else if (rivul_exec(engine, sql) != 0) {
    fprintf(stderr, "exec: %s\n", rivul_last_error(engine));
  } else {
    struct ArrowArrayStream stream;
    if (rivul_collect_stream(engine, "shown", &stream) != 0) {
      fprintf(stderr, "collect: %s\n", rivul_last_error(engine));
    } else {
      status = print_stream(&stream);
      stream.release(&stream);
      if (status == 0 && rivul_await_all(engine, -1) != 0) {
        fprintf(stderr, "jobs: %s\n", rivul_last_error(engine));
        status = 1;
      }
    }
  }
  free(sql);
  free(in);
  free(out);
  rivul_engine_close(engine);
  return status;
}
