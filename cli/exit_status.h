// The program's exit statuses, one per kind of outcome, so that scripts can
// tell a timeout from a missing folder from a broken install.
#pragma once

namespace dirsentry_cli {

enum ExitStatus : int {
  kExitOk = 0,            // --count reached, stopped by SIGINT/SIGTERM, or reader gone
  kExitFailure = 1,       // an internal fault, e.g. instances left after teardown
  kExitTimeout = 2,       // --timeout seconds passed without a notification
  kExitNoSuchFolder = 3,  // a folder operand does not exist
  kExitNotAFolder = 4,    // a folder operand exists but is not a folder
  kExitUnreadable = 5,    // a folder operand cannot be read
  kExitNoPlugin = 6,      // the plug-in module was not found
  kExitBadPlugin = 7,     // the plug-in module was found but cannot be used
  kExitCannotWatch = 8,   // the host or the platform refused to watch a folder
  kExitNoJournal = 9,     // --latest-id: no journal service answers
  kExitGitignore = 10,    // --gitignore: a FOLDER's ignore rules cannot be read
  kExitUsage = 64,        // bad options (as sysexits' EX_USAGE)
  kExitOutputError = 74,  // standard output cannot be written (as EX_IOERR)
};

}  // namespace dirsentry_cli
