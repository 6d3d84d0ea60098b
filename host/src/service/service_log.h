// kilnard's own lines on standard output and error. Where a stream is journald's (the
// JOURNAL_STREAM its unit's manager sets names it), each line starts with its syslog priority
// as <N>, which journald files it by; on a terminal or in a file the lines stay as they are.
#pragma once

#include <string_view>

namespace kilnar_host::service {

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Info and notice lines go to standard output, warnings and errors to standard error.
void Say(Priority priority, std::string_view line);

} // namespace kilnar_host::service
