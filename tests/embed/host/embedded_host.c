/* A host program for the embedded-engine tests, linked only to librivul.so,
   run by the tests as a child process so that it can be killed like any
   host. It says what it did on standard output, one "RIVUL_HOST_..." line a
   step, flushed at once.

   embedded_host copy <checkpoint dir> <input> <output dir> <resume|fresh>
     copies the JSON-lines rows of <input> into an exactly-once file table
     at <output dir>, checkpointing into <checkpoint dir>, waits for the job
     and closes the engine.
   embedded_host cycles <n> <input> <output dir>
     opens an engine, starts copying <input> into a plain file table under
     <output dir> and closes the engine while the job runs, <n> times,
     telling how long each close took.
   embedded_host exec <script file>
     runs the script of <script file> in an engine opened with the default
     options, waits for its jobs and closes the engine. */

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <rivul/rivul.h>

static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

/* The copy script; NULL when it does not fit. */
static char* copy_script(const char* input, const char* output, const char* delivery) {
  static const char kFormat[] =
      "CREATE TABLE src (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '%s');"
      "CREATE TABLE dst (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '%s'%s);"
      "INSERT INTO dst SELECT k, v FROM src;";
  if (strchr(input, '\'') || strchr(output, '\'')) return NULL;
  const size_t size = sizeof kFormat + strlen(input) + strlen(output) + strlen(delivery);
  char* script = malloc(size);
  if (script) snprintf(script, size, kFormat, input, output, delivery);
  return script;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/* Runs the script, waits for its jobs and tells the outcome; the engine
   stays open. */
static int run_and_wait(rivul_engine* engine, const char* script) {
  if (rivul_exec(engine, script) != 0) {
    printf("RIVUL_HOST_EXEC_FAILED %s\n", rivul_last_error(engine));
    fflush(stdout);
    return 1;
  }
  printf("RIVUL_HOST_SUBMITTED jobs=%zu\n", rivul_job_count(engine));
  fflush(stdout);
  const int rc = rivul_await_all(engine, -1);
  printf("RIVUL_HOST_DONE rc=%d error=%s\n", rc, rc == 0 ? "" : rivul_last_error(engine));
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}

static int copy(const char* checkpoints, const char* input, const char* output, int fresh) {
  char* script = copy_script(input, output, ", delivery_guarantee = 'exactly_once'");
  if (!script) return 2;
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = checkpoints;
  options.checkpoint_interval_ms = 100;
  options.fresh_start = fresh;
  rivul_engine* engine = rivul_engine_open(&options);
  if (!engine) {
    printf("RIVUL_HOST_OPEN_FAILED %s\n", rivul_open_error());
    fflush(stdout);
    free(script);
    return 2;
  }
  say("RIVUL_HOST_OPEN");
  const int status = run_and_wait(engine, script);
  free(script);
  say("RIVUL_HOST_CLOSING");
  rivul_engine_close(engine);
  say("RIVUL_HOST_CLOSED");
  return status;
}

static int cycles(int n, const char* input, const char* output_dir) {
  for (int i = 0; i < n; ++i) {
    char output[4096];
    snprintf(output, sizeof output, "%s/run-%d.jsonl", output_dir, i);
    char* script = copy_script(input, output, "");
    if (!script) return 2;
    rivul_engine* engine = rivul_engine_open(NULL);
    if (!engine) {
      printf("RIVUL_HOST_OPEN_FAILED %s\n", rivul_open_error());
      fflush(stdout);
      free(script);
      return 2;
    }
    const int status = rivul_exec(engine, script);
    if (status != 0) {
      printf("RIVUL_HOST_EXEC_FAILED %s\n", rivul_last_error(engine));
      fflush(stdout);
    }
    free(script);
    /* The job has started its subtasks by now. */
    const struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
    const double start = now_ms();
    rivul_engine_close(engine);
    printf("RIVUL_HOST_CLOSE_MS %.0f\n", now_ms() - start);
    fflush(stdout);
    if (status != 0) return 1;
  }
  say("RIVUL_HOST_CYCLES_DONE");
  return 0;
}

/* The whole file as a string; NULL when it cannot be read. */
static char* read_file(const char* path) {
  FILE* in = fopen(path, "rb");
  if (!in) return NULL;
  size_t size = 0, capacity = 4096;
  char* text = malloc(capacity);
  while (text) {
    const size_t got = fread(text + size, 1, capacity - size - 1, in);
    size += got;
    if (got == 0) break;
    if (size + 1 == capacity) {
      char* grown = realloc(text, capacity *= 2);
      if (!grown) free(text);
      text = grown;
    }
  }
  fclose(in);
  if (text) text[size] = '\0';
  return text;
}

static int run_script_file(const char* script_file) {
  char* script = read_file(script_file);
  if (!script) return 2;
  rivul_engine* engine = rivul_engine_open(NULL);
  if (!engine) {
    printf("RIVUL_HOST_OPEN_FAILED %s\n", rivul_open_error());
    fflush(stdout);
    free(script);
    return 2;
  }
  const int status = run_and_wait(engine, script);
  free(script);
  rivul_engine_close(engine);
  return status;
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "copy") == 0) return copy(argv[2], argv[3], argv[4], strcmp(argv[5], "fresh") == 0);
  if (argc == 5 && strcmp(argv[1], "cycles") == 0) return cycles(atoi(argv[2]), argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "exec") == 0) return run_script_file(argv[2]);
  fprintf(stderr, "usage: embedded_host copy <checkpoints> <input> <output> <resume|fresh>\n"
                  "       embedded_host cycles <n> <input> <output dir>\n"
                  "       embedded_host exec <script file>\n");
  return 2;
}
