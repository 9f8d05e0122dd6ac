// What the end-to-end tests share: making changes until the program reports
// them, and reading its records.
#pragma once

#include <string>
#include <vector>

#include "program_run.h"

// Writes `file` repeatedly until `expected` appears once more in the output (a new
// subscription may take a moment to be in place). False after the hang guard.
bool change_until_reported(ProgramRun &run, const std::string &file, const std::string &expected);

// The records of the output, split at `end`.
std::vector<std::string> records(const std::string &out, char end = '\n');
