/* The current table of a changelog read from a collect table's Arrow C
   stream. A query that updates its rows (GROUP BY, an outer join, ROW_NUMBER,
   EXCEPT, ...) gives a collect table a leading row_kind column: "insert" and
   "update_after" add the row that follows, "update_before" and "delete" take
   back a row equal to it. Folding adds and takes back in stream order; what
   is left is the table as it stands, each row as many times as it was added
   and not taken back. A stream without row_kind folds to its rows.

   Cells are kept as text (see arrow_cell_text), a row as its cells joined
   by tabs. Plain C11, over the Arrow C data interface only. */
#ifndef RIVUL_EXAMPLES_FOLD_CHANGELOG_H
#define RIVUL_EXAMPLES_FOLD_CHANGELOG_H

#include <stddef.h>
#include <stdint.h>

#include <rivul/rivul.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One distinct row of the table and how many times it is present. */
typedef struct folded_row {
  char* text;
  int64_t count;
} folded_row;

typedef struct folded_table {
  size_t column_count; /* without row_kind */
  char** column_names;
  int changelog;       /* the stream had a row_kind column */
  int64_t changes;     /* rows of the stream folded */
  size_t row_count;    /* distinct rows, some of them with count 0 */
  folded_row* rows;    /* in the order they first came */
  /* The index of each row's text, for the next change to find it. */
  size_t* slots;
  size_t slot_count;
} folded_table;

/* Reads the stream to its end and folds it into *table (which it
   initialises; free it with folded_table_free, also after a failure): 0, or
   -1 with the reason in error (a failing stream, an unknown row kind, a row
   taken back that is not there, no memory). */
int fold_changelog(struct ArrowArrayStream* stream, folded_table* table, char* error, size_t error_size);

void folded_table_free(folded_table* table);

/* The text of one cell, written to out as snprintf writes (out_size bytes
   at most, ended by '\0'), and its whole length: "null", an integer, a
   double, true or false, the text of a utf8 cell, a decimal with its scale's
   digits, or "<format>" for a type this example does not show. */
size_t arrow_cell_text(const struct ArrowSchema* type, const struct ArrowArray* column, int64_t row, char* out,
                     size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* RIVUL_EXAMPLES_FOLD_CHANGELOG_H */
