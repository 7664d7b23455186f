/*
 * Turns the window in front into a short application name. system_reads binds the desktop and
 * process lookups, plus this process's own pid and file name, into a ForegroundReads;
 * foreground_app then works from that alone and answers "?" when a lookup yields nothing.
 */
#include "stream/capture/foreground.hpp"

#include <unistd.h>

#include <platform/desktop.hpp>

#include "switches/switches.hpp"
#include "text/unicode.hpp"

namespace zarnu::stream::capture {

namespace {

std::optional<std::uint32_t> front_window_pid() {
  const auto shot = platform::desktop::snapshot();
  if (!shot.foreground) return std::nullopt;
  for (const auto& w : shot.windows)
    if (w.id == *shot.foreground) return w.pid;
  // In front but not a listed client (no _NET_WM_PID read): unknown owner.
  return 0;
}

}  // namespace

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  const auto path = platform::desktop::process_image(pid);
  if (!path) return std::nullopt;
  auto name = switches::parse::file_name(*path);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

ForegroundReads system_reads() {
  return {front_window_pid, process_exe_name, static_cast<std::uint32_t>(::getpid()),
          switches::own_exe_name()};
}

std::string foreground_app(const ForegroundReads& reads) {
  // An unset function counts as a read that found nothing.
  const auto pid = reads.foreground_pid ? reads.foreground_pid() : std::nullopt;
  if (!pid || *pid == 0) return "?";
  if (*pid == reads.own_pid) return "Zarnu";
  const auto name = reads.exe_name ? reads.exe_name(*pid) : std::nullopt;
  if (!name || name->empty()) return "?";
  const std::string own = reads.own_exe_name.value_or("");
  // Another copy of the program has a different pid, so it is recognised by its file name; an
  // unknown own name never matches.
  if (!own.empty() && text::ascii_iequals(*name, own)) return "Zarnu";
  return text::to_lower(*name);
}

std::string foreground_app() {
  return foreground_app(system_reads());
}

}  // namespace zarnu::stream::capture
