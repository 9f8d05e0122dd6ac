/* A client that includes nothing but the umbrella header and calls the C
 * library and POSIX as programs written for the desktop platform do. Built
 * with implicit declarations as errors: a function the umbrella does not
 * declare fails the build. */
#include <CoreServices/CoreServices.h>

static int by_value(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }

int main(int argc, char **argv) {
  char name[PATH_MAX > 64 ? 64 : PATH_MAX];
  strncpy(name, argc > 1 ? argv[1] : "umbrella", sizeof name - 1);
  name[sizeof name - 1] = '\0';
  int values[] = {3, 1, 2};
  qsort(values, 3, sizeof values[0], by_value);
  char *copy = malloc(strlen(name) + 1);
  if (!copy) return 1;
  memcpy(copy, name, strlen(name) + 1);
  assert(isalpha((unsigned char)copy[0]));
  errno = 0;
  const long n = strtol("42", NULL, 10);
  const uint64_t id = (uint64_t)n;
  bool ok = values[0] == 1 && n == 42 && fabs(-1.0) == 1.0 && DBL_MAX > 0 && INT_MAX > 0;
  setlocale(LC_ALL, "C");
  signal(SIGPIPE, SIG_IGN);
  printf("%s %" PRIu64 " %ld %d %s\n", copy, id, (long)time(NULL) > 0 ? 1L : 0L, (int)getpid() > 0,
         getenv("PATH") ? "path" : "no path");
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  pthread_mutex_unlock(&lock);
  usleep(1);
  free(copy);
  FSEventStreamEventId current = FSEventsGetCurrentEventId();
  return ok && current > 0 ? 0 : 1;
}
