#pragma once

// The share picker's sources: one window or monitor each, how a remembered source is found
// among them, and what is remembered of a source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/stream_settings.hpp"

namespace zarnu::stream::capture {

// One item of the share picker's list.
struct CaptureSource {
  bool monitor = false;
  std::string title;  // window title or monitor name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;  // monitors
  bool exclusive_games = false;  // the monitor meant for games in exclusive fullscreen
  bool game = false;             // the detected game's window
  std::optional<std::string> exe = std::nullopt;  // a window's program file name
  std::uint64_t monitor_index = 0;
  bool operator==(const CaptureSource&) const = default;
};

// The windows (without this process's own) and the monitors that can be shared, the
// detected game's window marked. No capture backend lists any yet: the list is empty.
std::vector<CaptureSource> list_sources(std::optional<std::string_view> detected_game,
                                        std::uint32_t own_pid);

// The index of the remembered source in the list: a monitor by its index; a window first
// by its program file name (ASCII letters in any case), then by its exact title.
std::optional<std::size_t> find_remembered(const std::vector<CaptureSource>& sources,
                                           const config::Remembered& remembered);

// What the settings remember of a source: a monitor by its index, a window by its title
// and program file name.
config::Remembered from_source(const CaptureSource& source);

}  // namespace zarnu::stream::capture
