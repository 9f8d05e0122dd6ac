// What the end-to-end tests share: a start-up probe, changes made once and
// reported once, and reading the program's records.
#pragma once

#include <string>
#include <vector>

#include "program_run.h"

// Start-up only: waits for the "watching" line, then makes fresh empty files
// in `folder` (one kernel event each) until `expected` shows, removes them,
// and reads on until the output is quiet. The probe's own records are the
// test's to ignore; what follows starts from a watch known to deliver.
bool probe_until_reported(ProgramRun &run, const std::string &folder, const std::string &expected);

// One measured change, made once: waits for the output to be quiet, makes the
// empty file `file` (which must not exist: one kernel event), and counts how
// many times `expected` shows after it; 0 when the change was lost. The waits
// are hang guards only. A folder that was quiet reports it exactly once; a
// folder just made may also be reported for being new.
size_t reports_of_one_change(ProgramRun &run, const std::string &file, const std::string &expected);

// A folder of a recursive watch (one stream, so that what the kernel tells
// it comes out in order) where nothing but cookies changes: a cookie
// is a fresh empty file made there, and once the program reports the folder
// after it, everything the kernel told the program before the cookie has
// been reported. Waiting for a cookie stands in for waiting out a quiet
// spell, and takes as long as the program takes.
struct CookieFolder {
  std::string folder;  // made by the test before the program starts
  std::string record;  // how the program's output names it: "/tmp/x/.cookies/\n"
};

// False after the hang guard.
bool wait_for_cookie(ProgramRun &run, const CookieFolder &cookies);

// probe_until_reported and reports_of_one_change, with a cookie in place of
// each quiet spell.
bool probe_until_reported(ProgramRun &run, const std::string &folder, const std::string &expected,
                          const CookieFolder &cookies);
size_t reports_of_one_change(ProgramRun &run, const std::string &file, const std::string &expected,
                             const CookieFolder &cookies);

// How many times `part` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &part);

// The records of the output, split at `end`.
std::vector<std::string> records(const std::string &out, char end = '\n');
