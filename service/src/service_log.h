// The service's messages: on stderr in the foreground, else to syslog.
#pragma once

#include <string>

namespace service {

void log_to_syslog();
void log_line(const std::string &text);

}  // namespace service
