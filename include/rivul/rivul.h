/* The C interface of librivul.so: open an engine, run SQL scripts, wait for
   and cancel the jobs they submit, and read connector='collect' tables as
   Arrow C streams. Plain C (C11); every function is safe with a NULL handle
   and never lets an error escape other than through its result. */
#ifndef RIVUL_RIVUL_H
#define RIVUL_RIVUL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The Arrow C data and stream interface structs, under the guards every
   producer and consumer shares. */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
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

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

/* Engine settings. Set struct_size to sizeof(rivul_engine_options) (the
   initialiser below does); fields beyond struct_size keep their defaults, so a
   host built against an older, shorter struct keeps working. */
typedef struct rivul_engine_options {
  uint64_t struct_size;
  /* Job parallelism; 0 keeps the default 1; negative is refused. */
  int32_t parallelism;
  /* State backend URI of every job; NULL keeps the default. */
  const char* state_backend_uri;
  /* Checkpoint directory of every job; NULL or "" means no checkpoints. One
     process at a time runs jobs in it: the engine holds the directory from
     its first job there until it closes (or its process ends, killed or
     not), and rivul_exec of another process's engine is refused meanwhile
     ("checkpoint directory <dir> is in use by process <pid>"). */
  const char* checkpoint_dir;
  /* Checkpoint interval; values below 1 keep 10000. */
  int64_t checkpoint_interval_ms;
  /* The SQL catalog is loaded from and persisted to it; NULL: in memory. */
  const char* catalog_dir;
  /* Zero: each job continues its last run in checkpoint_dir, and one whose last
     run there finished is not run again; under a changed plan (another script
     or parallelism) rivul_exec refuses it, since its output is on record.
     Non-zero: jobs start from empty state, the way to run them over the same
     directory anew. */
  int32_t fresh_start;
  /* Plugin libraries the engine loads when it opens, before any script runs:
     paths separated by ':'; NULL or "": none. Each must pass the host's trust
     policy (RIVUL_PLUGIN_SHA256_ALLOW) and be built for this library; one
     that does not fails the open, naming it. What a plugin registers (types,
     operators, asynchronous functions, model providers, process table
     functions) serves every engine of the process. */
  const char* plugins;
} rivul_engine_options;

#define RIVUL_ENGINE_OPTIONS_INIT \
  { (uint64_t)sizeof(rivul_engine_options), 0, NULL, NULL, 0, NULL, 0, NULL }

typedef struct rivul_engine rivul_engine;

/* 2, the version of this interface. */
int rivul_abi_version(void);
/* A static version string. */
const char* rivul_version(void);

/* A new engine, or NULL with the reason in rivul_open_error(). NULL options
   mean all defaults. */
rivul_engine* rivul_engine_open(const rivul_engine_options* options);
/* Cancels the engine's jobs and stops it; the handle is gone afterwards.
   Collect streams exported before stay readable. */
void rivul_engine_close(rivul_engine* engine);

/* Runs every statement of the script and submits the jobs it plans, without
   waiting for them: 0, the script's non-zero status (see rivul_last_error), or
   -1. What the script shows (EXPLAIN's plans, the rows of a bare SELECT, the
   tables SHOW TABLES lists) goes to standard output; the warnings of a script
   that succeeds go to the library's log at warning level. */
int rivul_exec(rivul_engine* engine, const char* sql);
/* The handle's last error; "" for NULL. Valid until the next call on it. */
const char* rivul_last_error(rivul_engine* engine);
/* The calling thread's last failed open; "" when none. */
const char* rivul_open_error(void);

size_t rivul_job_count(rivul_engine* engine);
/* The id of the index-th submitted job; 0 when out of range. */
uint64_t rivul_job_id_at(rivul_engine* engine, size_t index);
/* 0 the job completed (successfully or not), 1 timed out, -1 error. A
   negative timeout waits without limit. */
int rivul_job_wait(rivul_engine* engine, uint64_t job_id, int64_t timeout_ms);
/* 0 the cancel was issued, -1 error ("no such job" for an id the engine never
   submitted). */
int rivul_job_cancel(rivul_engine* engine, uint64_t job_id);
/* 0 every job completed without errors, 1 timed out, -1 a job failed (its
   errors in rivul_last_error) or an error occurred. */
int rivul_await_all(rivul_engine* engine, int64_t timeout_ms);
/* Cancels the jobs still running. */
void rivul_cancel_all(rivul_engine* engine);

/* Exports the rows jobs write into the collect table as an Arrow C stream the
   caller owns and releases: 0, or -1 with the reason in rivul_last_error. */
int rivul_collect_stream(rivul_engine* engine, const char* table, struct ArrowArrayStream* out);

#ifdef __cplusplus
}
#endif

#endif /* RIVUL_RIVUL_H */
