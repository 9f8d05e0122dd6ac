// Test helper: watches a folder, touches a file once the crawl is over, and
// prints every event ("path 0xflags" per line) until the file's folder shows,
// then the folders it could not watch ("unwatched N, N for want of access").
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "stream_support.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  std::string file = argv[2];
  std::string folder = file.substr(0, file.rfind('/') + 1);
  Recorder r(argv[1], kFSEventStreamCreateFlagNoDefer, 0.01);
  if (!r.started() || !r.wait_ready()) return 5;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return 6;
  close(fd);
  bool seen = r.wait_for(folder);
  r.run_for(0.1);
  for (const Event &e : r.events()) std::printf("%s 0x%x\n", e.path.c_str(), e.flags);
  std::printf("unwatched %ld, %ld for want of access\n",
              platform_stream_unwatched_folders(r.stream(), kPlatformUnwatchedAnyCause),
              platform_stream_unwatched_folders(r.stream(), kPlatformUnwatchedNoAccess));
  return seen ? 0 : 7;
}
