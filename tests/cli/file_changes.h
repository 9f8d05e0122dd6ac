// File-system changes for the program to see, by full path.
#pragma once

#include <string>

void make_folder(const std::string &path);
// Appends a byte, making the file if need be: each call is a change.
void write_file(const std::string &path);
