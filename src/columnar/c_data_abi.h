#pragma once

// The C data interface and C stream interface structs, as the published ABI
// lays them out. Kept free of C++ so a host can include it from C. The guard
// macros are the ones every producer and consumer uses, so a host that has
// already declared these structs elsewhere does not see them twice.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // Type description.
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  // Frees everything the producer allocated; set to NULL once released.
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  // Data description.
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Each callback returns 0 or an errno-compatible error code.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // At the end of the stream `out` is set released (out->release == NULL).
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  // Text of the last error, valid until the next call on the stream; NULL
  // when the last call succeeded.
  const char* (*get_last_error)(struct ArrowArrayStream*);

  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

#ifdef __cplusplus
}
#endif
