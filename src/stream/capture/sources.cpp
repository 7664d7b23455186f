#include "stream/capture/sources.hpp"

#include <algorithm>
#include <cctype>

namespace zarnu::stream::capture {

namespace {

bool same_ascii_letters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<CaptureSource> list_sources(std::optional<std::string_view>, std::uint32_t) {
  return {};
}

std::optional<std::size_t> find_remembered(const std::vector<CaptureSource>& sources,
                                           const config::Remembered& remembered) {
  const auto at = [&](auto it) -> std::optional<std::size_t> {
    if (it == sources.end()) return std::nullopt;
    return static_cast<std::size_t>(it - sources.begin());
  };
  if (const auto* m = std::get_if<config::RememberedMonitor>(&remembered.source))
    return at(std::ranges::find_if(
        sources, [&](const CaptureSource& s) { return s.monitor && s.monitor_index == m->index; }));
  const auto& w = std::get<config::RememberedWindow>(remembered.source);
  if (w.exe) {
    const auto by_exe = std::ranges::find_if(sources, [&](const CaptureSource& s) {
      return !s.monitor && s.exe && same_ascii_letters(*s.exe, *w.exe);
    });
    if (by_exe != sources.end()) return at(by_exe);
  }
  return at(std::ranges::find_if(
      sources, [&](const CaptureSource& s) { return !s.monitor && s.title == w.title; }));
}

config::Remembered from_source(const CaptureSource& source) {
  if (source.monitor) return {config::RememberedMonitor{source.monitor_index}};
  return {config::RememberedWindow{source.exe, source.title}};
}

}  // namespace zarnu::stream::capture
