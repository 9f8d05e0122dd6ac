#include "user_limit.h"

#include <cstdio>

namespace platform::fsevents {
namespace {

// A setting's value now (its name with dots for slashes below /proc/sys), or -1.
long setting_value(const std::string &setting) {
  std::string file = "/proc/sys/" + setting;
  for (char &c : file)
    if (c == '.') c = '/';
  long value = -1;
  if (std::FILE *f = std::fopen(file.c_str(), "re")) {
    if (std::fscanf(f, "%ld", &value) != 1) value = -1;
    std::fclose(f);
  }
  return value;
}

}  // namespace

UserLimit user_limit(const char *system_setting, const char *namespace_setting) {
  UserLimit limit{system_setting, setting_value(system_setting)};
  // Outside any namespace of its own the two are one setting.
  const long own = setting_value(namespace_setting);
  if (own >= 0 && (limit.value < 0 || own < limit.value)) limit = {namespace_setting, own};
  return limit;
}

}  // namespace platform::fsevents
