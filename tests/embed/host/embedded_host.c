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
     options, waits for its jobs and closes the engine.
   embedded_host resume <checkpoint dir> <script file> <parallelism> <plugins> [<state backend>]
     runs the script as "exec" does at <parallelism>, with the plugins of
     <plugins> ("" for none), checkpointing every 20 ms into <checkpoint dir>
     and resuming from its last checkpoint there; the jobs keep their state
     in <state backend> (a URI) when it is given.
   embedded_host full <checkpoint dir> <input> <output dir> <KiB>
     in a mount namespace of its own, mounts a tmpfs of <KiB> KiB at
     <checkpoint dir> and copies as "copy" does, filling the tmpfs up once
     the job's first checkpoint completed; then gives the tmpfs room, says
     "RIVUL_HOST_ROOM", waits for a line (or the end) on standard input, so
     that the test may set up the input anew, and copies again in resume
     mode. Without a tmpfs it tells
     "RIVUL_HOST_NO_TMPFS <reason>" and exits with 3. */

#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
    /* The job's subtasks run once its sink has written (within ten seconds). */
    const struct timespec pause = {0, 1000 * 1000};
    struct stat st;
    for (const double since = now_ms(); (stat(output, &st) != 0 || st.st_size == 0) && now_ms() - since < 10000;)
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

static int run_script_file(const char* script_file, const rivul_engine_options* options) {
  char* script = read_file(script_file);
  if (!script) return 2;
  rivul_engine* engine = rivul_engine_open(options);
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

static int write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* A mount namespace of this process's own, as root or in a user namespace
   of its own; the reason on failure. */
static const char* private_mounts(void) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return strerror(errno);
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
    if (write_text("/proc/self/uid_map", map) != 0) return "uid_map";
    write_text("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
    if (write_text("/proc/self/gid_map", map) != 0) return "gid_map";
  }
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return strerror(errno);
  return NULL;
}

struct Filler {
  char marker[4096];  /* appears once the job's first checkpoint completed */
  char file[4096];
  volatile int stop;
  volatile double filled_at;
};

/* Waits for the marker, then writes the file until the disk is full, and
   takes whatever room is freed later as well until told to stop. */
static void* fill(void* arg) {
  struct Filler* f = arg;
  const struct timespec pause = {0, 1000 * 1000};
  struct stat st;
  while (!f->stop && stat(f->marker, &st) != 0) nanosleep(&pause, NULL);
  if (f->stop) return NULL;
  const int fd = open(f->file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return NULL;
  static const char block[512];
  while (write(fd, block, sizeof block) > 0) {
  }
  f->filled_at = now_ms();
  printf("RIVUL_HOST_FILLED %s\n", strerror(errno));
  fflush(stdout);
  while (!f->stop) {
    while (write(fd, block, sizeof block) > 0) {
    }
    nanosleep(&pause, NULL);
  }
  close(fd);
  return NULL;
}

static int full(const char* checkpoints, const char* input, const char* output, const char* kib) {
  const char* why = private_mounts();
  char options[64];
  snprintf(options, sizeof options, "size=%sk,mode=0700", kib);
  if (!why && (mkdir(checkpoints, 0700) != 0 || mount("tmpfs", checkpoints, "tmpfs", 0, options) != 0))
    why = strerror(errno);
  if (why) {
    printf("RIVUL_HOST_NO_TMPFS %s\n", why);
    fflush(stdout);
    return 3;
  }
  struct Filler filler = {.stop = 0, .filled_at = 0};
  snprintf(filler.marker, sizeof filler.marker, "%s/_jobs/1/COMPLETED-1", checkpoints);
  snprintf(filler.file, sizeof filler.file, "%s/filler", checkpoints);
  pthread_t thread;
  if (pthread_create(&thread, NULL, fill, &filler) != 0) return 2;
  const int first = copy(checkpoints, input, output, 0);
  filler.stop = 1;
  pthread_join(thread, NULL);
  if (filler.filled_at == 0) {
    say("RIVUL_HOST_NOT_FILLED");
    return 2;
  }
  printf("RIVUL_HOST_FAILED_AFTER_MS %.0f rc=%d\n", now_ms() - filler.filled_at, first);
  fflush(stdout);
  unlink(filler.file);
  if (mount("tmpfs", checkpoints, "tmpfs", MS_REMOUNT, "size=65536k,mode=0700") != 0) return 2;
  say("RIVUL_HOST_ROOM");
  char line[64];
  (void)!fgets(line, sizeof line, stdin);
  return copy(checkpoints, input, output, 0);
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "copy") == 0) return copy(argv[2], argv[3], argv[4], strcmp(argv[5], "fresh") == 0);
  if (argc == 5 && strcmp(argv[1], "cycles") == 0) return cycles(atoi(argv[2]), argv[3], argv[4]);
  if (argc == 3 && strcmp(argv[1], "exec") == 0) return run_script_file(argv[2], NULL);
  if ((argc == 6 || argc == 7) && strcmp(argv[1], "resume") == 0) {
    rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
    options.checkpoint_dir = argv[2];
    options.checkpoint_interval_ms = 20;
    options.parallelism = atoi(argv[4]);
    options.plugins = argv[5];
    if (argc == 7) options.state_backend_uri = argv[6];
    return run_script_file(argv[3], &options);
  }
  if (argc == 6 && strcmp(argv[1], "full") == 0) return full(argv[2], argv[3], argv[4], argv[5]);
  fprintf(stderr, "usage: embedded_host copy <checkpoints> <input> <output> <resume|fresh>\n"
                  "       embedded_host cycles <n> <input> <output dir>\n"
                  "       embedded_host exec <script file>\n"
                  "       embedded_host resume <checkpoints> <script file> <parallelism> <plugins> [<backend>]\n"
                  "       embedded_host full <checkpoints> <input> <output> <KiB>\n");
  return 2;
}
