// The service's configuration file: which file systems to keep, and how
// large the journal may grow.
//
//   # a comment
//   keep /          the file system a folder is on; one line each
//   keep /home
//   max-size 256M   bytes, or with K, M or G
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace service {

// In the install's configuration folder, as the build names it.
constexpr const char *kDefaultConfigPath = DIRSENTRY_CONFIG_FILE;

struct ServiceConfig {
  std::vector<std::string> keep;  // empty: the root file system
  std::uint64_t max_bytes = 0;    // 0: the default
};

// Reads `path`. A missing file is an empty configuration unless `required`;
// anything malformed is an error naming its line.
bool read_config(const std::string &path, bool required, ServiceConfig &config, std::string &error);

// "256M" and the like; false for anything else, or 0.
bool parse_size(const std::string &text, std::uint64_t &bytes);

}  // namespace service
