#pragma once

// The application in front, named for stream drop reports and the audio health hints.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarnu::stream::capture {

// What the naming reads of the system; the default reads are the X display's active
// window and its _NET_WM_PID, and /proc.
struct ForegroundReads {
  std::function<std::optional<std::uint32_t>()> foreground_pid;       // none: no window in front
  std::function<std::optional<std::string>(std::uint32_t)> exe_name;  // lower-cased file name
  std::uint32_t own_pid = 0;
  std::optional<std::string> own_exe_name;  // lower-cased
};

ForegroundReads system_reads();

// "?" for anything unknown, "Zarnu" for this program (or another copy of it), else the
// front window's executable file name in lower case. Never fails.
std::string foreground_app(const ForegroundReads& reads);
std::string foreground_app();

// The executable file name of a process, lower-cased; none when it cannot be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);

}  // namespace zarnu::stream::capture
