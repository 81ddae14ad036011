/* A host program: opens an engine with defaults, declares JSON-lines files
   of bids and auctions and its outputs (another JSON-lines file and collect
   tables), and runs four queries over the bids: those above a price into
   both outputs, the bids of each auction per ten seconds of event time (a
   tumbling window), each bid beside its auction's seller (a join), and the
   bids of each auction (a GROUP BY, whose changelog fold_changelog.c folds
   into the current table). It prints the collected rows of each, read back
   as Arrow C streams.

   Usage: collect_rows <bids.jsonl> <auctions.jsonl> <output.jsonl> */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rivul/rivul.h>

#include "fold_changelog.h"

/* The path as a SQL string literal: quotes doubled. */
static char* sql_literal(const char* text) {
  size_t quotes = 0;
  for (const char* p = text; *p; ++p) quotes += *p == '\'';
  /* Room for the text, a second quote for each quote in it, the two outer quotes and the ending
     zero: for it's that is 4 + 1 + 3 = 8 bytes. The caller frees the result. */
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

/* Prints each batch as it arrives, so a stream that fails midway has already shown its earlier
   rows. The stream stays the caller's to release; the schema and the batches are released here. */
static int print_stream(const char* title, struct ArrowArrayStream* stream) {
  printf("-- %s\n", title);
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
    /* The Arrow C stream interface marks the end by a successful get_next whose array has no
       release callback, so this test must come before the batch is read or released. */
    if (!batch.release) break; /* the end */
    for (int64_t r = 0; r < batch.length; ++r) {
      for (int64_t c = 0; c < batch.n_children; ++c) {
        /* A cell longer than 255 bytes is printed cut to fit; the whole length that
           arrow_cell_text returns is not used here. */
        char text[256];
        arrow_cell_text(schema.children[c], batch.children[c], r, text, sizeof text);
        printf("%s%s", c ? "\t" : "", text);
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

/* The array holds row pointers and qsort passes pointers to its elements, hence the double
   dereference. The order is by bytes, not by number: a row starting with 10 comes before one
   starting with 9. */
static int by_text(const void* a, const void* b) {
  return strcmp((*(const folded_row* const*)a)->text, (*(const folded_row* const*)b)->text);
}

/* The current table of a changelog, in the order of its rows' texts: each
   row as many times as it is present. */
static int print_folded(const char* title, struct ArrowArrayStream* stream) {
  printf("-- %s\n", title);
  folded_table table;
  char error[512];
  int status = fold_changelog(stream, &table, error, sizeof error);
  /* The extra element keeps the size above zero for an empty table, as malloc(0) may return NULL
     and would then read as out of memory. After a failed fold this stays NULL, which free accepts. */
  const folded_row** present = status == 0 ? malloc((table.row_count + 1) * sizeof *present) : NULL;
  if (status != 0) {
    fprintf(stderr, "fold: %s\n", error);
  } else if (!present) {
    fprintf(stderr, "out of memory\n");
    status = -1;
  } else {
    size_t distinct = 0;
    for (size_t r = 0; r < table.row_count; ++r) {
      /* A row that was added and wholly taken back is still in the table with count 0, and is left
         out here. The pointers borrow from table.rows, so the table is freed only after the
         printing. */
      if (table.rows[r].count > 0) present[distinct++] = &table.rows[r];
    }
    qsort(present, distinct, sizeof *present, by_text);
    for (size_t c = 0; c < table.column_count; ++c) printf("%s%s", c ? "\t" : "", table.column_names[c]);
    printf("\n");
    int64_t rows = 0;
    for (size_t r = 0; r < distinct; ++r) {
      for (int64_t n = 0; n < present[r]->count; ++n) printf("%s\n", present[r]->text);
      rows += present[r]->count;
    }
    /* For one auction that sends insert, update_before and update_after, this reports 1 row folded
       from 3 changes. */
    fprintf(stderr, "%" PRId64 " row(s), folded from %" PRId64 " change(s)\n", rows, table.changes);
  }
  free(present);
  folded_table_free(&table);
  return status == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  /* Wrong usage exits with 2, a failure while running with 1. */
  if (argc != 4) {
    fprintf(stderr, "usage: %s <bids.jsonl> <auctions.jsonl> <output.jsonl>\n", argv[0]);
    return 2;
  }
  fprintf(stderr, "rivul %s (C interface %d)\n", rivul_version(), rivul_abi_version());

  rivul_engine* engine = rivul_engine_open(NULL);
  if (!engine) {
    fprintf(stderr, "open: %s\n", rivul_open_error());
    return 1;
  }

  char* in = sql_literal(argv[1]);
  char* auctions = sql_literal(argv[2]);
  char* out = sql_literal(argv[3]);
  /* The three %s take the bids, auctions and output literals in that order. The literals bring
     their own quotes from sql_literal, so none stand around them here, and any other percent sign
     in the script would have to be doubled. */
  const char* format =
      "CREATE TABLE bids (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, "
      "date_time TIMESTAMP(3), extra VARCHAR) WITH (connector = 'file', format = 'json', path = %s, "
      "event_time_column = 'date_time', watermark_delay_ms = '2000', batch_size = '10');\n"
      "CREATE TABLE auctions (id BIGINT, seller BIGINT, category BIGINT) "
      "WITH (connector = 'file', format = 'json', path = %s);\n"
      "CREATE TABLE expensive (auction BIGINT, bidder BIGINT, price_eur BIGINT, channel VARCHAR) "
      "WITH (connector = 'file', format = 'json', path = %s);\n"
      "CREATE TABLE shown (auction BIGINT, bidder BIGINT, price_eur BIGINT, channel VARCHAR) "
      "WITH (connector = 'collect');\n"
      "INSERT INTO expensive SELECT auction, bidder, price * 908 / 1000 AS price_eur, channel FROM bids "
      "WHERE price > 5000;\n"
      "INSERT INTO shown SELECT auction, bidder, price * 908 / 1000 AS price_eur, channel FROM bids "
      "WHERE price > 5000;\n"
      "CREATE TABLE per_window (auction BIGINT, window_start BIGINT, bids BIGINT, top_price BIGINT) "
      "WITH (connector = 'collect');\n"
      "INSERT INTO per_window SELECT auction, window_start, COUNT(*), MAX(price) FROM bids "
      "GROUP BY auction, TUMBLE(date_time, INTERVAL '10' SECOND);\n"
      "CREATE TABLE with_seller (auction BIGINT, bidder BIGINT, price BIGINT, seller BIGINT) "
      "WITH (connector = 'collect', changelog = 'true');\n"
      "INSERT INTO with_seller SELECT b.auction, b.bidder, b.price, a.seller FROM bids AS b "
      "JOIN auctions AS a ON b.auction = a.id WHERE b.price > 8000;\n"
      "CREATE TABLE per_auction (auction BIGINT, bids BIGINT, top_price BIGINT) WITH (connector = 'collect');\n"
      "INSERT INTO per_auction SELECT auction, COUNT(*), MAX(price) FROM bids GROUP BY auction;\n";
  /* Stays 1 until the script has been executed, so a failed allocation or a failed rivul_exec
     falls through to the shared cleanup and still exits as a failure. */
  int status = 1;
  char* sql = NULL;
  if (in && auctions && out) {
    /* The three %s are counted although they are replaced, so the buffer is 6 bytes larger than
       needed and snprintf does not cut the script. */
    const size_t size = strlen(format) + strlen(in) + strlen(auctions) + strlen(out) + 1;
    sql = malloc(size);
    if (sql) snprintf(sql, size, format, in, auctions, out);
  }
  if (!sql) {
    fprintf(stderr, "out of memory\n");
  } else if (rivul_exec(engine, sql) != 0) {
    fprintf(stderr, "exec: %s\n", rivul_last_error(engine));
  } else {
    /* Each pair is a collect table's name, which must match the script's CREATE TABLE, and the
       title to print. The table expensive is not listed because it writes to a file. */
    static const char* const tables[][2] = {
        {"shown", "the bids above 5000, in euros"},
        {"per_window", "bids and top price per auction and 10-second tumbling window"},
        {"with_seller", "the bids above 8000 joined with their auction's seller (row_kind first)"},
        {"per_auction", "bids and top price per auction (GROUP BY: its changelog folded into the current table)"},
    };
    status = 0;
    for (size_t t = 0; status == 0 && t < sizeof tables / sizeof tables[0]; ++t) {
      struct ArrowArrayStream stream;
      if (rivul_collect_stream(engine, tables[t][0], &stream) != 0) {
        fprintf(stderr, "collect %s: %s\n", tables[t][0], rivul_last_error(engine));
        status = 1;
      } else {
        /* Only per_auction is folded; with_seller is printed as it comes, row_kind included. Both
           printers return 0 or 1, and a 1 ends the loop. */
        status = strcmp(tables[t][0], "per_auction") == 0 ? print_folded(tables[t][1], &stream)
                                                           : print_stream(tables[t][1], &stream);
        stream.release(&stream);
      }
    }
    /* Reached with status 0 only when all the streams were read to their end, so a failure
       reported earlier is not followed by a second one from the jobs. */
    if (status == 0 && rivul_await_all(engine, -1) != 0) {
      fprintf(stderr, "jobs: %s\n", rivul_last_error(engine));
      status = 1;
    }
  }
  free(sql);
  free(in);
  free(auctions);
  free(out);
  rivul_engine_close(engine);
  return status;
}
