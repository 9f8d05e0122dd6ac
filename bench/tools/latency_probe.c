/* Writes a file in a watched folder and times how soon the watcher, whose
 * output is this program's standard input, names that folder.
 *
 *   bench_latency_probe wait FOLDER MARKER INTERVAL_US TIMEOUT_MS [MARKER...]
 *     Writes into FOLDER/probe every INTERVAL_US until every MARKER has shown
 *     in the watcher's output, in any order; prints the CLOCK_MONOTONIC
 *     nanoseconds of the moment the last one showed.
 *   bench_latency_probe trials FOLDER MARKER TRIALS QUIET_MS TIMEOUT_MS
 *     TRIALS times: lets the watcher be quiet for QUIET_MS (its output read
 *     and dropped), writes FOLDER/probe once and prints the nanoseconds until
 *     MARKER shows, or "timeout".
 *
 * Exit status 3 when `wait` times out. Reading the watcher's output here,
 * rather than in the harness, keeps the figure free of an interpreter's
 * wake-up delay. */
#define _GNU_SOURCE /* memmem, ppoll */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static long parse_number(const char *text, const char *what) {
  char *end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) {
    fprintf(stderr, "bench_latency_probe: %s must be a number, not '%s'\n", what, text);
    exit(2);
  }
  return value;
}

/* The change is one byte written into a file kept open: its cost is the
 * page cache's alone. Opening with O_TRUNC each time would time the file
 * system as well: ext4 writes the earlier data out when a file that had some
 * is truncated (auto_da_alloc), which alone takes most of a millisecond. */
static int open_probe(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "bench_latency_probe: %s: %s\n", path, strerror(errno));
    exit(1);
  }
  return fd;
}

static void write_probe(int fd) {
  if (pwrite(fd, "x", 1, 0) != 1) {
    perror("bench_latency_probe: write");
    exit(1);
  }
}

/* Finds the markers in the watcher's byte stream, also across reads. */
enum { kMostMarkers = 4 };
struct matcher {
  const char *markers[kMostMarkers];
  size_t lengths[kMostMarkers];
  int count;
  int seen[kMostMarkers];
  size_t longest;
  char buffer[65536];
  size_t carried;
};

static void matcher_reset(struct matcher *m) {
  m->carried = 0;
  memset(m->seen, 0, sizeof m->seen);
}

/* Reads what is there (waiting at most `wait_ns`); true once every marker has
 * shown since the last reset. End of input is fatal: the watcher has gone. */
static int matcher_read(struct matcher *m, int64_t wait_ns) {
  struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN};
  if (wait_ns < 0) wait_ns = 0;
  struct timespec wait = {.tv_sec = wait_ns / 1000000000, .tv_nsec = wait_ns % 1000000000};
  int ready = ppoll(&in, 1, &wait, NULL);
  if (ready < 0 && errno != EINTR) {
    perror("bench_latency_probe: poll");
    exit(1);
  }
  if (ready <= 0) return 0;
  ssize_t got = read(STDIN_FILENO, m->buffer + m->carried, sizeof m->buffer - m->carried);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (got <= 0) {
    fprintf(stderr, "bench_latency_probe: the watcher's output ended\n");
    exit(1);
  }
  size_t length = m->carried + (size_t)got;
  int all = 1;
  for (int i = 0; i < m->count; i++) {
    if (!m->seen[i]) m->seen[i] = memmem(m->buffer, length, m->markers[i], m->lengths[i]) != NULL;
    all = all && m->seen[i];
  }
  if (all) {
    matcher_reset(m);
    return 1;
  }
  /* Keep just enough to catch a marker split between two reads. */
  size_t keep = m->longest - 1 < length ? m->longest - 1 : length;
  memmove(m->buffer, m->buffer + length - keep, keep);
  m->carried = keep;
  return 0;
}

static int run_wait(int probe, struct matcher *m, long interval_us, long timeout_ms) {
  int64_t deadline = now_ns() + (int64_t)timeout_ms * 1000000;
  int64_t next_write = 0;
  for (;;) {
    int64_t now = now_ns();
    if (now >= deadline) return 3;
    if (now >= next_write) {
      write_probe(probe);
      next_write = now + (int64_t)interval_us * 1000;
    }
    if (matcher_read(m, next_write - now_ns())) {
      printf("%lld\n", (long long)now_ns());
      return 0;
    }
  }
}

static void run_trials(int probe, struct matcher *m, long trials, long quiet_ms, long timeout_ms) {
  for (long t = 0; t < trials; t++) {
    int64_t quiet_end = now_ns() + (int64_t)quiet_ms * 1000000;
    for (int64_t now = now_ns(); now < quiet_end; now = now_ns()) matcher_read(m, quiet_end - now);
    matcher_reset(m);
    int64_t start = now_ns();
    write_probe(probe);
    int64_t deadline = start + (int64_t)timeout_ms * 1000000;
    int seen = 0;
    for (int64_t now = start; !seen && now < deadline; now = now_ns())
      seen = matcher_read(m, deadline - now);
    if (seen)
      printf("%lld\n", (long long)(now_ns() - start));
    else
      printf("timeout\n");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || (strcmp(argv[1], "wait") == 0 && (argc < 6 || argc > 5 + kMostMarkers)) ||
      (strcmp(argv[1], "trials") == 0 && argc != 7) ||
      (strcmp(argv[1], "wait") != 0 && strcmp(argv[1], "trials") != 0)) {
    fprintf(stderr,
            "usage: bench_latency_probe wait FOLDER MARKER INTERVAL_US TIMEOUT_MS [MARKER...]\n"
            "       bench_latency_probe trials FOLDER MARKER TRIALS QUIET_MS TIMEOUT_MS\n");
    return 2;
  }
  char probe[PATH_MAX];
  int n = snprintf(probe, sizeof probe, "%s/probe", argv[2]);
  if (n < 0 || (size_t)n >= sizeof probe) {
    fprintf(stderr, "bench_latency_probe: folder path too long\n");
    return 2;
  }
  static struct matcher m;
  const int waiting = strcmp(argv[1], "wait") == 0;
  /* The first MARKER, and for `wait` those after TIMEOUT_MS. */
  const char *markers[kMostMarkers] = {argv[3]};
  int count = 1;
  for (int i = 6; waiting && i < argc; i++) markers[count++] = argv[i];
  for (int i = 0; i < count; i++) {
    size_t length = strlen(markers[i]);
    if (length == 0 || length >= sizeof m.buffer / 2) {
      fprintf(stderr, "bench_latency_probe: MARKER must be 1 to %zu bytes\n",
              sizeof m.buffer / 2 - 1);
      return 2;
    }
    m.markers[i] = markers[i];
    m.lengths[i] = length;
    if (length > m.longest) m.longest = length;
  }
  m.count = count;
  int fd = open_probe(probe);
  if (waiting)
    return run_wait(fd, &m, parse_number(argv[4], "INTERVAL_US"),
                    parse_number(argv[5], "TIMEOUT_MS"));
  run_trials(fd, &m, parse_number(argv[4], "TRIALS"), parse_number(argv[5], "QUIET_MS"),
             parse_number(argv[6], "TIMEOUT_MS"));
  return 0;
}
