/* Keeps a file system busy as a build elsewhere on it does: makes RATE new
 * files a second in FOLDER (made if missing), each with one byte written,
 * and removes each again once KEEP newer ones exist, so that at most KEEP
 * are there at once. Stops after SECONDS, or at SIGTERM or SIGINT; then
 * removes what is left of its files and FOLDER itself.
 *
 *   bench_busy_writer FOLDER RATE KEEP SECONDS
 *
 * The files are paced by the clock (file n is due n/RATE seconds after the
 * start), not by sleeps, so a slow moment is caught up on. Prints the files
 * made and the seconds taken. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void stop(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static long parse_positive(const char *text, const char *what) {
  char *end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1) {
    fprintf(stderr, "bench_busy_writer: %s must be a positive number, not '%s'\n", what, text);
    exit(2);
  }
  return value;
}

static void file_path(char *path, size_t size, const char *folder, long n) {
  int written = snprintf(path, size, "%s/busy-%ld", folder, n);
  if (written < 0 || (size_t)written >= size) {
    fprintf(stderr, "bench_busy_writer: path too long in %s\n", folder);
    exit(1);
  }
}

static void remove_file(const char *folder, long n) {
  char path[PATH_MAX];
  file_path(path, sizeof path, folder, n);
  if (unlink(path) != 0 && errno != ENOENT)
    fprintf(stderr, "bench_busy_writer: %s: %s\n", path, strerror(errno));
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bench_busy_writer FOLDER RATE KEEP SECONDS\n");
    return 2;
  }
  const char *folder = argv[1];
  const long rate = parse_positive(argv[2], "RATE");
  const long keep = parse_positive(argv[3], "KEEP");
  const long seconds = parse_positive(argv[4], "SECONDS");
  if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "bench_busy_writer: %s: %s\n", folder, strerror(errno));
    return 1;
  }
  struct sigaction action = {0};
  action.sa_handler = stop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  const int64_t start = now_ns();
  const int64_t end = start + (int64_t)seconds * 1000000000;
  long made = 0;
  int status = 0;
  char path[PATH_MAX];
  while (!stopping) {
    const int64_t now = now_ns();
    if (now >= end) break;
    const long due = (long)((now - start) * (__int128)rate / 1000000000);
    for (; made < due && !stopping; made++) {
      file_path(path, sizeof path, folder, made);
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, "x", 1) != 1) {
        fprintf(stderr, "bench_busy_writer: %s: %s\n", path, strerror(errno));
        status = 1;
        stopping = 1;
      }
      if (fd >= 0) close(fd);
      if (made >= keep) remove_file(folder, made - keep);
    }
    const int64_t next = start + (int64_t)((__int128)(made + 1) * 1000000000 / rate);
    struct timespec wake = {.tv_sec = next / 1000000000, .tv_nsec = next % 1000000000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, NULL);
  }
  const double took = (now_ns() - start) / 1e9;
  for (long n = made > keep ? made - keep : 0; n < made; n++) remove_file(folder, n);
  if (rmdir(folder) != 0) {
    fprintf(stderr, "bench_busy_writer: %s: %s\n", folder, strerror(errno));
    status = 1;
  }
  printf("%ld %.3f\n", made, took);
  return status;
}
