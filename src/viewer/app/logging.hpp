// The viewer's log: plain lines on standard error, "LEVEL target: message fields", with no
// time and no colour, which the main client reads back line by line.
#pragma once

#include <memory>
#include <string_view>

#include "log/log.hpp"

namespace zarnu::viewer::app {

inline constexpr std::string_view DEFAULT_FILTER = "info,zarnu_client=debug";

// The directives of the log-filter variable's value when it has valid ones; otherwise
// "info,zarnu_client=debug".
log::Filter viewer_filter(const char* value);

// The line without the time field the log formats every line with.
std::string_view without_time(std::string_view line);

// Writes each event to `fd` as one line without its time; a write that fails is dropped.
std::unique_ptr<log::Output> make_stderr_output(int fd = 2);

// The viewer's filter from ZARNU_LOG and the standard-error output, installed.
void install_logging();

}  // namespace zarnu::viewer::app
