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

// How many times `part` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &part);

// The records of the output, split at `end`.
std::vector<std::string> records(const std::string &out, char end = '\n');
