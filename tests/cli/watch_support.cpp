#include "watch_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace {

// A new directory entry and nothing else: the one kernel event a change
// should be reported for once.
void make_empty_file(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot make " + path);
  close(fd);
}

// Reads until nothing new has come for `quiet` seconds; false after the hang guard.
bool read_until_quiet(ProgramRun &run, double quiet, double guard = 20) {
  for (double waited = 0; waited < guard; waited += quiet) {
    size_t seen = run.out().size();
    run.read_until([&] { return run.out().size() != seen; }, quiet);
    if (run.out().size() == seen) return true;
  }
  return false;
}

}  // namespace

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

namespace {

// Probes `folder` until `expected` shows, then removes the probes; `settle`
// reads what that reported.
bool probe_then(ProgramRun &run, const std::string &folder, const std::string &expected,
                const std::function<bool()> &settle) {
  if (!run.wait_until_watching()) return false;
  const size_t before = occurrences(run.out(), expected);
  bool seen = false;
  int made = 0;
  while (made < 40 && !seen) {
    make_empty_file(folder + "/.probe" + std::to_string(made++));
    seen = run.read_until([&] { return occurrences(run.out(), expected) > before; }, 0.5);
  }
  // The folder is left as the test made it; what its removal reports, and a
  // probe made just before the one seen, are read before the test goes on.
  for (int i = 0; i < made; ++i) unlink((folder + "/.probe" + std::to_string(i)).c_str());
  return seen && settle();
}

// Makes `file` once and counts the reports of `expected` from then until
// `settle` says the program is done with it; `settle` runs before it too.
size_t count_reports(ProgramRun &run, const std::string &file, const std::string &expected,
                     const std::function<bool()> &settle_before,
                     const std::function<bool()> &settle_after) {
  settle_before();
  const size_t before = occurrences(run.out(), expected);
  make_empty_file(file);
  if (!run.read_until([&] { return occurrences(run.out(), expected) > before; }, 20)) return 0;
  settle_after();
  return occurrences(run.out(), expected) - before;
}

}  // namespace

bool probe_until_reported(ProgramRun &run, const std::string &folder, const std::string &expected) {
  return probe_then(run, folder, expected, [&] { return read_until_quiet(run, 1.0); });
}

size_t reports_of_one_change(ProgramRun &run, const std::string &file,
                             const std::string &expected) {
  // After the change: long enough for a second report of it to show, were there one.
  return count_reports(
      run, file, expected, [&] { return read_until_quiet(run, 1.0); },
      [&] { return read_until_quiet(run, 0.5); });
}

bool wait_for_cookie(ProgramRun &run, const CookieFolder &cookies) {
  static int made = 0;
  const size_t before = occurrences(run.out(), cookies.record);
  make_empty_file(cookies.folder + "/cookie" + std::to_string(getpid()) + "-" +
                  std::to_string(made++));
  return run.read_until([&] { return occurrences(run.out(), cookies.record) > before; }, 20);
}

bool probe_until_reported(ProgramRun &run, const std::string &folder, const std::string &expected,
                          const CookieFolder &cookies) {
  return probe_then(run, folder, expected, [&] { return wait_for_cookie(run, cookies); });
}

// A second report of the change would come from what the kernel told the
// program before the cookie after it, so it shows before the cookie does.
size_t reports_of_one_change(ProgramRun &run, const std::string &file, const std::string &expected,
                             const CookieFolder &cookies) {
  const auto cookie = [&] { return wait_for_cookie(run, cookies); };
  return count_reports(run, file, expected, cookie, cookie);
}

std::vector<std::string> records(const std::string &out, char end) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t at; (at = out.find(end, start)) != std::string::npos; start = at + 1)
    result.push_back(out.substr(start, at - start));
  return result;
}
