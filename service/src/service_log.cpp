/*
 * Writes each message to stderr with a name prefix until log_to_syslog() is called, and to syslog
 * from then on.
 */
#include "service_log.h"

#include <syslog.h>

#include <cstdio>

namespace service {
namespace {
bool s_syslog = false;
}

void log_to_syslog() {
  openlog("dirsentryd", LOG_PID, LOG_DAEMON);
  s_syslog = true;
}

void log_line(const std::string &text) {
  if (s_syslog)
    syslog(LOG_NOTICE, "%s", text.c_str());
  else
    std::fprintf(stderr, "dirsentryd: %s\n", text.c_str());
}

}  // namespace service
