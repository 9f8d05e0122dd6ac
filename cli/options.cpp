#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace dirsentry_cli {
namespace {

enum LongOnly { kJson = 256, kCount, kTimeout, kStats, kPlugin };

const option kLongOptions[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"null", no_argument, nullptr, '0'},
    {"json", no_argument, nullptr, kJson},
    {"count", required_argument, nullptr, kCount},
    {"timeout", required_argument, nullptr, kTimeout},
    {"stats", no_argument, nullptr, kStats},
    {"quiet", no_argument, nullptr, 'q'},
    {"plugin", required_argument, nullptr, kPlugin},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

bool parse_count(const char *text, long &out) {
  errno = 0;
  char *end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return false;
  out = value;
  return true;
}

// Up to about 31 years: far beyond any script's need, and well inside what a
// run-loop wait can express.
constexpr double kMaxTimeout = 1e9;
constexpr const char *kMaxTimeoutText = "1000000000 (about 31 years)";

bool parse_timeout(const char *text, double &out) {
  errno = 0;
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value <= 0.0 ||
      value > kMaxTimeout)
    return false;
  out = value;
  return true;
}

ParseResult fail(std::string message) { return ParseResult{std::nullopt, std::move(message)}; }

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  bool null_format = false;
  bool json_format = false;
  opterr = 0;  // our own messages, through the caller
  optind = 1;
  for (;;) {
    int previous = optind;
    int c = getopt_long(argc, argv, ":r0qhV", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'r':
        options.recursive = true;
        break;
      case '0':
        null_format = true;
        break;
      case kJson:
        json_format = true;
        break;
      case kCount:
        if (!parse_count(optarg, options.count))
          return fail(std::string("--count needs a whole number above 0, not '") + optarg + "'");
        break;
      case kTimeout:
        if (!parse_timeout(optarg, options.timeout))
          return fail(std::string("--timeout needs a number of seconds above 0 and at most ") +
                      kMaxTimeoutText + ", not '" + optarg + "'");
        break;
      case kStats:
        options.stats = true;
        break;
      case 'q':
        options.quiet = true;
        break;
      case kPlugin:
        if (*optarg == '\0') return fail("--plugin needs a path");
        options.plugin = optarg;
        break;
      case 'h':
        options.help = true;
        break;
      case 'V':
        options.version = true;
        break;
      case ':':
        return fail(std::string("option '") + argv[previous] + "' needs a value");
      default:
        if (argv[previous][1] != '-')
          return fail(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        return fail(std::string("unknown option, or a value it does not take: '") + argv[previous] +
                    "'");
    }
  }
  if (null_format && json_format) return fail("-0/--null and --json cannot be combined");
  if (null_format) options.format = OutputFormat::kNull;
  if (json_format) options.format = OutputFormat::kJson;
  for (int i = optind; i < argc; ++i) {
    if (argv[i][0] == '\0') return fail("an empty folder name was given");
    options.folders.emplace_back(argv[i]);
  }
  if (options.folders.empty()) options.folders.emplace_back(".");
  return ParseResult{std::move(options), {}};
}

const char *usage_text() {
  return R"(Usage: dirsentry [OPTIONS] [FOLDER...]
Watch folders and print the path of each folder in which something changed,
one notification per line. Without FOLDER, the current folder is watched.

Options:
  -r, --recursive      also watch every folder below each FOLDER, following
                       folders that appear or go away (symbolic links are not
                       followed)
  -0, --null           end each path with a NUL byte instead of a newline and
                       print it unescaped
      --json           print one JSON object per line:
                       {"time":..., "watch":..., "path":...}
      --count N        exit after N notifications
      --timeout SECS   exit with status 2 when SECS seconds (above 0, at most
                       1000000000) pass without a notification (counted from
                       when every folder is watched)
      --stats          on exit, print the number of subscriptions, platform
                       streams and notifications to standard error
  -q, --quiet          print no start-up messages
      --plugin PATH    load the plug-in module from PATH (default: the
                       DIRSENTRY_PLUGIN environment variable, else the module
                       installed beside this program)
  -h, --help           print this help and exit
  -V, --version        print the version and exit

Plain output escapes a backslash as \\, a newline as \n, a carriage return as
\r, a tab as \t and any other control byte as \xHH, so every line is one path.

Exit status:
  0   --count reached, stopped by SIGINT or SIGTERM, or the reader of the
      output went away
  1   internal failure
  2   --timeout seconds passed without a notification
  3   a FOLDER does not exist
  4   a FOLDER is not a folder
  5   a FOLDER cannot be read
  6   the plug-in module was not found
  7   the plug-in module cannot be loaded or used
  8   a folder cannot be watched (the host or the platform refused it, or
      its path, given relative or absolute, is longer than the host's limit
      of 2047 bytes)
  64  bad options
  74  standard output cannot be written
)";
}

}  // namespace dirsentry_cli
