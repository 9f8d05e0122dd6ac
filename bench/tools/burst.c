/* Makes a burst of files: FILES new files in every folder below ROOT (ROOT
 * itself excluded), one folder after another, as fast as it can.
 *   bench_burst ROOT FILES
 * Prints the number of folders touched and of files made. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct folders {
  char **paths;
  size_t count;
  size_t capacity;
};

static void add_folder(struct folders *list, const char *path) {
  if (list->count == list->capacity) {
    list->capacity = list->capacity ? list->capacity * 2 : 1024;
    list->paths = realloc(list->paths, list->capacity * sizeof *list->paths);
    if (!list->paths) {
      perror("bench_burst");
      exit(1);
    }
  }
  list->paths[list->count] = strdup(path);
  if (!list->paths[list->count]) {
    perror("bench_burst");
    exit(1);
  }
  list->count++;
}

/* Lists the whole tree first, so the burst itself does nothing but create. */
static void collect(struct folders *list, const char *folder) {
  DIR *dir = opendir(folder);
  if (!dir) {
    fprintf(stderr, "bench_burst: %s: %s\n", folder, strerror(errno));
    exit(1);
  }
  struct dirent *entry;
  char child[PATH_MAX];
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 ||
        strcmp(entry->d_name, "..") == 0)
      continue;
    int n = snprintf(child, sizeof child, "%s/%s", folder, entry->d_name);
    if (n < 0 || (size_t)n >= sizeof child) {
      fprintf(stderr, "bench_burst: path too long below %s\n", folder);
      exit(1);
    }
    add_folder(list, child);
    collect(list, child);
  }
  closedir(dir);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_burst ROOT FILES\n");
    return 2;
  }
  long files = strtol(argv[2], NULL, 10);
  if (files < 1) {
    fprintf(stderr, "bench_burst: FILES must be positive\n");
    return 2;
  }
  struct folders list = {0};
  collect(&list, argv[1]);
  long made = 0;
  char path[PATH_MAX];
  for (size_t f = 0; f < list.count; f++) {
    for (long i = 0; i < files; i++) {
      int n = snprintf(path, sizeof path, "%s/burst-%ld", list.paths[f], i);
      if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "bench_burst: path too long in %s\n", list.paths[f]);
        return 1;
      }
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        fprintf(stderr, "bench_burst: %s: %s\n", path, strerror(errno));
        return 1;
      }
      close(fd);
      made++;
    }
  }
  printf("%zu %ld\n", list.count, made);
  for (size_t f = 0; f < list.count; f++) free(list.paths[f]);
  free(list.paths);
  return 0;
}
