/* Drives the new-folder race: for each try, makes ROOT/rN/a/b/c as
 * `mkdir -p` does, then at once a file f inside it, and pauses.
 *   bench_race_driver ROOT TRIES PAUSE_MS
 * A watcher that adds its watch on a new folder only after the folder's
 * first contents were made never hears of f. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int make_folder(const char *path) {
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
  fprintf(stderr, "bench_race_driver: %s: %s\n", path, strerror(errno));
  return -1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_race_driver ROOT TRIES PAUSE_MS\n");
    return 2;
  }
  const char *root = argv[1];
  long tries = strtol(argv[2], NULL, 10);
  long pause_ms = strtol(argv[3], NULL, 10);
  if (tries < 1 || pause_ms < 0) {
    fprintf(stderr, "bench_race_driver: TRIES must be positive and PAUSE_MS not negative\n");
    return 2;
  }
  struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
  char path[4096];
  for (long t = 0; t < tries; t++) {
    static const char *const steps[] = {"", "/a", "/a/b", "/a/b/c"};
    size_t used = 0;
    int n = snprintf(path, sizeof path, "%s/r%ld", root, t);
    if (n < 0 || (size_t)n >= sizeof path - 16) {
      fprintf(stderr, "bench_race_driver: path too long\n");
      return 1;
    }
    used = (size_t)n;
    for (size_t s = 0; s < sizeof steps / sizeof steps[0]; s++) {
      strcpy(path + used, steps[s]);
      if (make_folder(path) != 0) return 1;
    }
    strcat(path, "/f");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "bench_race_driver: %s: %s\n", path, strerror(errno));
      return 1;
    }
    close(fd);
    nanosleep(&pause, NULL);
  }
  return 0;
}
