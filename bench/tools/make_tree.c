/* Makes a balanced tree of folders, breadth first with a fixed fan-out, and
 * prints the path of the deepest folder relative to the root.
 *   bench_make_tree ROOT FOLDERS FANOUT
 * ROOT is made if missing; FOLDERS counts the folders below it. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static long parse_count(const char *text, const char *what) {
  char *end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1) {
    fprintf(stderr, "bench_make_tree: %s must be a positive number, not '%s'\n", what, text);
    exit(2);
  }
  return value;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bench_make_tree ROOT FOLDERS FANOUT\n");
    return 2;
  }
  const char *root = argv[1];
  long folders = parse_count(argv[2], "FOLDERS");
  long fanout = parse_count(argv[3], "FANOUT");
  if (mkdir(root, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "bench_make_tree: %s: %s\n", root, strerror(errno));
    return 1;
  }

  /* Folder i (1-based; 0 is the root) is child number (i-1) % fanout of
   * folder (i-1) / fanout, so each path is rebuilt from its index alone and
   * nothing but one path buffer is kept. */
  char path[PATH_MAX];
  char relative[PATH_MAX];
  long chain[64];
  for (long i = 1; i <= folders; i++) {
    int depth = 0;
    for (long node = i; node != 0; node = (node - 1) / fanout) {
      if (depth == 64) {
        fprintf(stderr, "bench_make_tree: tree too deep\n");
        return 1;
      }
      chain[depth++] = node;
    }
    size_t used = 0;
    relative[0] = '\0';
    for (int level = depth - 1; level >= 0; level--) {
      int n = snprintf(relative + used, sizeof relative - used, "%sd%ld", used ? "/" : "",
                       (chain[level] - 1) % fanout);
      if (n < 0 || (size_t)n >= sizeof relative - used) {
        fprintf(stderr, "bench_make_tree: path too long\n");
        return 1;
      }
      used += (size_t)n;
    }
    int n = snprintf(path, sizeof path, "%s/%s", root, relative);
    if (n < 0 || (size_t)n >= sizeof path) {
      fprintf(stderr, "bench_make_tree: path too long\n");
      return 1;
    }
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "bench_make_tree: %s: %s\n", path, strerror(errno));
      return 1;
    }
  }
  /* Breadth first, the last folder made is one of the deepest. */
  printf("%s\n", relative);
  return 0;
}
