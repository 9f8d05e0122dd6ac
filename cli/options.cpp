/*
 * Turns the command line into one Options value or one error message. The arguments are first
 * split at the "--" that ends the options; getopt_long then sees the part before it only, and the
 * rest becomes the command of --exec or more folders. Choices that can conflict are gathered as
 * local flags and judged after the scan, so the order in which options are given does not matter
 * to them. The command is looked up here too, so a missing one fails before anything is watched.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "command_lookup.h"
#include "since_value.h"

namespace dirsentry_cli {
namespace {

// Values for options without a short letter. They start at 256, above any character code, so they
// cannot collide with 'r', 'f' and the other letters in the same switch.
enum LongOnly {
  kJson = 256,
  kCount,
  kTimeout,
  kStats,
  kPlugin,
  kFormat,
  kExclude,
  kInclude,
  kGitignore,
  kExec,
  kRestart,
  kDebounce,
  kOnStart,
  kClear,
  kSince,
  kHistory,
  kLatestId
};

// Read by getopt_long and also by takes_next_as_value(), so the place of "--" follows this table.
// A new option needs its right has_arg here and a case in parse_options(). The row of nulls ends
// both readers' loops and has to stay last.
const option kLongOptions[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"files", no_argument, nullptr, 'f'},
    {"format", required_argument, nullptr, kFormat},
    {"exclude", required_argument, nullptr, kExclude},
    {"include", required_argument, nullptr, kInclude},
    {"gitignore", no_argument, nullptr, kGitignore},
    {"exec", no_argument, nullptr, kExec},
    {"restart", no_argument, nullptr, kRestart},
    {"debounce", required_argument, nullptr, kDebounce},
    {"on-start", no_argument, nullptr, kOnStart},
    {"clear", no_argument, nullptr, kClear},
    {"null", no_argument, nullptr, '0'},
    {"json", no_argument, nullptr, kJson},
    {"count", required_argument, nullptr, kCount},
    {"timeout", required_argument, nullptr, kTimeout},
    {"stats", no_argument, nullptr, kStats},
    {"quiet", no_argument, nullptr, 'q'},
    {"plugin", required_argument, nullptr, kPlugin},
    {"since", required_argument, nullptr, kSince},
    {"history", no_argument, nullptr, kHistory},
    {"latest-id", no_argument, nullptr, kLatestId},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number above 0. errno is cleared first because strtol sets it on overflow but
// does not reset it on success. `end` catches the rest: "" and "abc" leave it at the start, "12x"
// leaves it at the "x". `out` is written on success only, so a default stays in place otherwise.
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
// The same limit in words for the error message. It is not derived from kMaxTimeout, so the two
// have to change together, along with the figure in usage_text().
constexpr const char *kMaxTimeoutText = "1000000000 (about 31 years)";

// strtod also reads "inf" and "nan". The finite test is what stops "nan", since every comparison
// with it is false and the range tests would let it through.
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

// "250ms", "2s" or "2" (seconds), from 0 to an hour.
bool parse_duration(const char *text, double &out) {
  // "250ms" leaves `end` at "ms" and gives 0.25; "2s" and "2" both give 2. Zero is allowed here,
  // unlike in parse_timeout().
  errno = 0;
  char *end = nullptr;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || !std::isfinite(value) || value < 0.0) return false;
  if (std::strcmp(end, "ms") == 0)
    value /= 1000.0;
  else if (*end != '\0' && std::strcmp(end, "s") != 0)
    return false;
  // Checked after the unit is applied, so the limit is an hour in either unit: "3600000ms" passes
  // and "3601s" does not.
  if (value > 3600.0) return false;
  out = value;
  return true;
}

// An empty `options` is what marks a failure for the caller, which then prints the message.
ParseResult fail(std::string message) { return ParseResult{std::nullopt, std::move(message)}; }

// Whether `arg` is a long option whose value is the next argument, as
// getopt_long reads it (a unique prefix names an option too).
bool takes_next_as_value(const char *arg) {
  // Short options, a bare "--" and "--name=value" never take the next argument. Leaving out the
  // "=" case would make "--count=3 --" swallow the "--" as a value.
  if (std::strncmp(arg, "--", 2) != 0 || arg[2] == '\0' || std::strchr(arg, '=')) return false;
  const char *name = arg + 2;
  size_t length = std::strlen(name);
  const option *found = nullptr;
  for (const option *o = kLongOptions; o->name; ++o) {
    // Compares just the bytes typed, so "--cou" finds "count". An exact name decides at once; a
    // prefix has to be followed to the end of the table to know that it is unique. "--ex" fits
    // both "exclude" and "exec" and so takes nothing.
    if (std::strncmp(o->name, name, length) != 0) continue;
    if (o->name[length] == '\0') return o->has_arg == required_argument;
    if (found) return false;  // ambiguous: getopt_long rejects it
    found = o;
  }
  return found && found->has_arg == required_argument;
}

// The index of the "--" that ends the options, or argc.
int end_of_options(int argc, char **argv) {
  // A "--" that is the value of an option does not count: in "--exclude -- --exec -- make" the
  // second one is found. Only long options are asked about their value because no short option
  // takes one; a short option with a value would have to be handled here as well. When the value
  // is missing at the very end, `i` runs past argc and the loop simply stops.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return i;
    if (takes_next_as_value(argv[i])) ++i;
  }
  return argc;
}

// Compiles the pattern and appends it, so repeated options add up in the order given. On failure
// the option's name goes in front of the reason, as in "--exclude: the pattern '[a' has an
// unmatched '['", and the list is left alone.
bool add_pattern(std::vector<GlobPattern> &to, const char *option_name, const char *text,
                 std::string &error) {
  std::string why;
  std::optional<GlobPattern> glob = GlobPattern::compile(text, why);
  if (!glob) {
    error = std::string(option_name) + ": " + why;
    return false;
  }
  to.push_back(std::move(*glob));
  return true;
}

}  // namespace

// Works on a local Options that is moved out at the very end, so no failure hands back a
// half-filled one. The strings that getopt_long points into belong to argv, which it may reorder
// before `options_end`.
ParseResult parse_options(int argc, char **argv) {
  Options options;
  // These four flags record that an option was given, which the fields of Options alone cannot
  // tell: a debounce equal to the default looks the same as none.
  bool null_format = false;
  bool json_format = false;
  bool exec = false;
  bool debounce = false;
  std::string error;
  // Everything after "--" is --exec's command (or, without --exec, folders),
  // so getopt_long is kept from reordering across it.
  const int options_end = end_of_options(argc, argv);
  opterr = 0;  // our own messages, through the caller
  optind = 1;
  for (;;) {
    int previous = optind;
    // `options_end` stands in for argc, so the command's own options, such as the "-j4" of "make
    // -j4", are not taken for ours. The leading ":" in the short list makes a missing value come
    // back as ':' and not as '?', which gives it a message of its own below.
    int c = getopt_long(options_end, argv, ":rf0qhV", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'r':
        options.recursive = true;
        break;
      case 'f':
        options.files = true;
        break;
      case '0':
        null_format = true;
        break;
      case kFormat: {
        // Compiled during the scan, so a bad layout is reported before any conflict between
        // options. A later --format replaces an earlier one.
        std::optional<RecordTemplate> layout = RecordTemplate::compile(optarg, error);
        if (!layout) return fail(error);
        options.record_template = std::move(layout);
        break;
      }
      case kExclude:
        if (!add_pattern(options.excludes, "--exclude", optarg, error)) return fail(error);
        break;
      case kInclude:
        if (!add_pattern(options.includes, "--include", optarg, error)) return fail(error);
        break;
      case kGitignore:
        options.gitignore = true;
        break;
      case kExec:
        exec = true;
        break;
      case kRestart:
        options.restart = true;
        break;
      case kDebounce:
        // Stored straight into the field; the flag after it serves the check that --debounce comes
        // with --exec.
        if (!parse_duration(optarg, options.debounce))
          return fail(std::string("--debounce needs a duration from 0 to 1 hour, such as 200ms "
                                  "or 2s, not '") +
                      optarg + "'");
        debounce = true;
        break;
      case kOnStart:
        options.on_start = true;
        break;
      case kClear:
        options.clear = true;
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
      case kSince:
        // An empty result means that the text was not understood, so from here on a set `since` is
        // a valid one.
        options.since = parse_since(optarg);
        if (!options.since)
          return fail(std::string("--since needs an event id, YYYY-MM-DDTHH:MM:SS[Z] or @SECONDS, "
                                  "not '") +
                      optarg + "'");
        break;
      case kHistory:
        options.history_only = true;
        break;
      case kLatestId:
        options.latest_id = true;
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
  // From here on the whole command line is known. These checks run for --help and --version too,
  // since the caller looks at those after a successful parse. -0 with --format is let through on
  // purpose of the rules above: the layout then ends in a NUL.
  if (null_format && json_format) return fail("-0/--null and --json cannot be combined");
  if (json_format && options.record_template) return fail("--format and --json cannot be combined");
  if (options.history_only && !options.since) return fail("--history needs --since");
  if (options.latest_id && (options.since || exec))
    return fail("--latest-id prints an id and exits, so --since and --exec do not apply to it");
  if (null_format) options.format = OutputFormat::kNull;
  if (json_format) options.format = OutputFormat::kJson;
  // --restart, --on-start, --clear and --debounce act on a command, so each is refused without
  // --exec and not silently ignored.
  if (options.restart && !exec) return fail("--restart needs --exec");
  if (!exec && (debounce || options.on_start || options.clear))
    return fail("--debounce, --on-start and --clear need --exec");
  // A server that is stopped as soon as the history is told serves no one.
  if (options.restart && options.history_only)
    return fail("--restart keeps a command running, so it does not go with --history");
  // The command's output is the output: records would be mixed into it.
  if (exec && (null_format || json_format || options.record_template))
    return fail("--exec prints no records, so -0, --json and --format do not apply to it");
  // getopt_long has moved the folders behind the options by now, so they fill the stretch from
  // optind to `options_end`.
  std::vector<std::string> operands(argv + optind, argv + options_end);
  // True only when a "--" was found. For "-r src --exec -- make -j4" it sits at index 4: the
  // folders are "src", and the command is "make" and "-j4". Without --exec, what follows joins the
  // folders, which is how a folder named "-odd" can be given.
  if (options_end < argc) {
    std::vector<std::string> after(argv + options_end + 1, argv + argc);
    if (exec)
      options.command = std::move(after);
    else
      operands.insert(operands.end(), after.begin(), after.end());
  }
  if (exec) {
    if (options.command.empty()) return fail("--exec needs a command after '--'");
    // The emptiness test above has to come first, since this reads the command's first word. The
    // path found is kept beside the command, whose first word stays as typed.
    std::optional<std::string> program = find_program(options.command[0], error);
    if (!program) return fail(error);
    options.command_path = std::move(*program);
  }
  // An empty name is refused before the default below applies, so "" is an error while no folder
  // at all means the current one.
  for (std::string &operand : operands) {
    if (operand.empty()) return fail("an empty folder name was given");
    options.folders.push_back(std::move(operand));
  }
  if (options.folders.empty()) options.folders.emplace_back(".");
  return ParseResult{std::move(options), {}};
}

// A raw string, so the backslashes in the escaping rules reach the terminal as written. The caller
// prints it with fputs, not as a printf format, because the --format section is full of percent
// signs. The limits, defaults and exit statuses in it are plain text and have to be kept in step
// with the code by hand. The string is static and is not to be freed.
const char *usage_text() {
  return R"(Usage: dirsentry [OPTIONS] [FOLDER...] [--exec [EXEC OPTIONS] -- COMMAND [ARG...]]
Watch folders and print the path of each folder in which something changed,
one notification per line. Without FOLDER, the current folder is watched.

Options:
  -r, --recursive      also watch every folder below each FOLDER, following
                       folders that appear or go away (symbolic links are not
                       followed)
  -f, --files          print each changed file or folder, with what happened
                       to it ("created,modified PATH"), instead of folders
  -0, --null           end each record with a NUL byte instead of a newline
                       and print the path unescaped
      --json           print one JSON object per line:
                       {"time":..., "watch":..., "path":...}; with --files
                       also "kinds" (names), "type" (file, dir, symlink), "id"
      --format FMT     print each record as FMT says, ended by a newline (a
                       NUL with -0): %p path, %d its folder, %f its name,
                       %k kinds, %y type, %i event id, %t time (UTC), %w the
                       FOLDER watched, %% a percent sign
      --exclude GLOB   leave out changes whose path relative to its FOLDER, or
                       a folder above it, matches GLOB (repeatable): * and ?
                       stay within a name, [...] is a set, ** as a whole name
                       spans folders: --exclude '**/node_modules'
      --include GLOB   report only changes whose path, or a folder above it,
                       matches GLOB (repeatable); --exclude wins
      --gitignore      leave out what git ignores (.gitignore files, the
                       repository's exclude file) and .git folders; the
                       user's git configuration is not read
      --exec           run COMMAND, the arguments after --, once changes have
                       settled, instead of printing them; changes during a
                       run make one more run after it. A file made and
                       gone again meanwhile (an editor's temporary file) is
                       left out. It gets the changed
                       paths NUL-separated on standard input and, escaped one
                       per line, in DIRSENTRY_CHANGED. Its exit status goes
                       to standard error
      --restart        with --exec: stop a running COMMAND (SIGTERM to its
                       process group, SIGKILL 3 seconds later) and start it
                       again
      --debounce DUR   with --exec: how long changes must have settled
                       before a run (200ms, 2s; default 50ms)
      --on-start       with --exec: also run COMMAND once at start, with no
                       changed paths
      --clear          with --exec: clear the terminal before each run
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
      --since ID|TIME  first tell what changed since then (an id from
                       --latest-id, YYYY-MM-DDTHH:MM:SS[Z] or @SECONDS), from
                       the journal of dirsentryd, then keep watching; every
                       other option applies to both. A folder whose history
                       does not reach back that far is told once with a
                       warning: rescan it
      --history        with --since: tell the history only, then exit
      --latest-id      print the current event id and exit
  -h, --help           print this help and exit
  -V, --version        print the version and exit

Plain output escapes a backslash as \\, a newline as \n, a carriage return as
\r, a tab as \t and any other control byte as \xHH, so every line is one path.

Examples:
  dirsentry -r -f src                          print every changed file
  dirsentry -r -f --json . | jq -r .path       feed a JSON consumer
  dirsentry -r --exclude '**/node_modules' --exec -- make
                                               rebuild on save
  dirsentry -r --gitignore --exec --restart -- ./server --port 8080
                                               restart a server

Environment:
  DIRSENTRY_PLUGIN     the plug-in module, when --plugin is not given
  DIRSENTRY_SOCKET     the journal service's socket, for --since and
                       --latest-id (default /run/dirsentry/journal.sock)
  DIRSENTRY_BACKEND    inotify, fanotify, fanotify-filesystem or
                       fanotify-marks: the kernel interface to watch with

SIGHUP, SIGINT, SIGTERM and SIGQUIT stop a running --exec command's whole
process group before the program exits; SIGKILL cannot.

Exit status:
  0   --count reached, stopped by a signal above, or the reader of the
      output went away
  1   internal failure
  2   --timeout seconds passed without a notification
  3   a FOLDER does not exist
  4   a FOLDER is neither a folder nor a file
  5   a FOLDER cannot be read
  6   the plug-in module was not found
  7   the plug-in module cannot be loaded or used
  8   a folder cannot be watched (the host or the platform refused it, or
      its path, given relative or absolute, is longer than the host's limit
      of 2047 bytes)
  9   --latest-id: no journal service answers
  10  --gitignore: git's ignore rules for a FOLDER cannot be read
  64  bad options: an unknown option or value, a bad GLOB or FMT, or an
      --exec COMMAND that cannot be found or run
  74  standard output cannot be written
)";
}

}  // namespace dirsentry_cli
