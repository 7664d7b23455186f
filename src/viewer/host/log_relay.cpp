// "zarnu-viewer-log": the viewer's standard error relayed into the main client's log.
#include <unistd.h>

#include <array>
#include <string_view>
#include <variant>

#include "text/unicode.hpp"
#include "viewer/host/host.hpp"
#include "viewer/ipc/lines.hpp"

namespace zarnu::viewer::host {

namespace {

// Merges several lambdas into one object with an overload for each, so std::visit picks the one
// for the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The match is exact and in upper case: "WARN" is a level, while "Warn" or "WARN:" is not and
// makes the line a continuation.
std::optional<log::Level> level_of(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, log::Level>, 5> LEVELS = {{
      {"TRACE", log::Level::Trace},
      {"DEBUG", log::Level::Debug},
      {"INFO", log::Level::Info},
      {"WARN", log::Level::Warn},
      {"ERROR", log::Level::Error},
  }};
  for (const auto& [name, level] : LEVELS)
    if (word == name) return level;
  return std::nullopt;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The peer-connection stack: `peerlink` and its sibling packages `peerlink_*`.
bool from_peer_stack(std::string_view text) {
  // Without a colon, find gives npos and the whole text is compared. "peerlink::ice: text" is cut
  // to "peerlink", and "peerlinks: text" does not match.
  const std::string_view first = text.substr(0, text.find(':'));
  return first == "peerlink" || first.starts_with("peerlink_");
}

}  // namespace

std::optional<RelayedLine> LogRelay::take(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  // With no blank in the line this is its full length, so a bare "ERROR" is still a header, with
  // empty text.
  const std::size_t blank = std::ranges::find_if(trimmed, is_blank) - trimmed.begin();
  if (const auto level = level_of(trimmed.substr(0, blank))) {
    std::string_view rest = trimmed.substr(blank);
    while (!rest.empty() && text::is_white_space(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    last_ = *level;
    // The decision also covers the lines that follow: after "WARN peerlink_ice: timeout" each line
    // without a level is dropped until the next header or fatal report. An ERROR from the same
    // stack is kept.
    last_dropped_ = *level != log::Level::Error && from_peer_stack(rest);
    if (last_dropped_) return std::nullopt;
    return RelayedLine{*level, std::string(rest)};
  }
  if (trimmed.starts_with("thread '")) {
    last_ = log::Level::Warn;
    // Reset so that the lines after a fatal report are relayed even when the header before it was
    // dropped.
    last_dropped_ = false;
    return RelayedLine{log::Level::Warn, std::string(trimmed)};
  }
  if (last_dropped_) return std::nullopt;
  // A continuation takes the level of the header before it, or Warn when none has come yet.
  return RelayedLine{last_.value_or(log::Level::Warn), std::string(trimmed)};
}

void forward_log(int fd, pid_t pid) {
  ipc::LineReader reader(fd);
  LogRelay relay;
  const auto on_line = [&](std::string_view line) {
    // Bytes that are not UTF-8 become U+FFFD; the relay reads on.
    const std::string text = text::to_valid_utf8(line);
    const auto relayed = relay.take(text);
    // The relay sees the line before the level is checked, so its state stays right for
    // continuations even when the header itself is not logged.
    if (!relayed || !log::enabled(relayed->level, TARGET)) return;
    const std::array<log::Field, 1> fields = {log::Field("viewer", pid)};
    log::event(relayed->level, TARGET, relayed->text, fields);
  };
  // One overload per item; false: the reading ends.
  const auto read_on = Overloaded{
      [&](const ipc::LineReader::Overlong& overlong) {
        log::warn(TARGET, "viewer wrote a log line over the limit; skipped",
                  {{"bytes", overlong.bytes}, {"viewer", pid}});
        return true;
      },
      [&](const ipc::LineReader::Line& line) {
        on_line(line.text);
        return true;
      },
      [](const ipc::LineReader::End&) { return false; },
      [](const ipc::LineReader::Failed&) { return false; },
  };
  // The visitor does the work and its result drives the loop; an overlong line does not end it.
  while (std::visit(read_on, reader.next())) {
  }
  ::close(fd);
}

}  // namespace zarnu::viewer::host
