/*
 * Turns the byte stream of a descriptor into parsed messages in the inbox. read_input pulls lines
 * from next, which searches the buffer and calls fill for more bytes; fill waits in readable
 * before each read. Once fill has met the end, a failure or the wake signal, ended_ stays set and
 * nothing more is read, though lines already buffered are still handed out.
 */
#include "viewer/app/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "viewer/app/state.hpp"

namespace zarnu::viewer::app {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void ignoring(std::string_view error) {
  log::warn(TARGET, "ignoring a line from the main client", {{"error", error}});
}

}  // namespace

// Waits until the input has something (or has ended); false once the wake descriptor can
// be read.
bool LineReader::readable() {
  if (wake_ < 0) return true;
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Checked before the input, so the wake wins when both are ready.
    if (fds[0].revents != 0) return false;
    if (fds[1].revents != 0) return true;
  }
}

bool LineReader::fill() {
  if (ended_) return false;
  // Consumed bytes are dropped only when more are needed; next keeps its search offset relative to
  // start_, so it survives the shift.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[READ_CHUNK];
  for (;;) {
    if (!readable()) {
      ended_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

std::optional<LineReader::Line> LineReader::next() {
  bool too_long = false;
  std::size_t searched = 0;  // bytes after `start_` known to hold no newline
  for (;;) {
    const auto newline = buffer_.find('\n', start_ + searched);
    if (newline != std::string::npos) {
      Line line;
      line.too_long = too_long || newline - start_ > max_;
      if (!line.too_long) line.text = buffer_.substr(start_, newline - start_);
      start_ = newline + 1;
      return line;
    }
    // Exactly max_ bytes without a newline may still become a valid line; one more cannot, and
    // clearing here keeps the buffer bounded.
    if (buffer_.size() - start_ > max_) {
      // Past the limit: what is read so far is dropped, the rest up to the newline skipped.
      too_long = true;
      buffer_.clear();
      start_ = 0;
    }
    searched = buffer_.size() - start_;
    if (!fill()) {
      // A too-long line cut off by the end is still reported, even when the buffer is empty by
      // then.
      if (!too_long && buffer_.size() == start_) return std::nullopt;
      Line line;
      line.too_long = too_long;
      if (!too_long) line.text = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return line;
    }
  }
}

void read_input(LineReader& reader, const ParseLine& parse, Channel<InboxItem>& inbox) {
  while (auto line = reader.next()) {
    if (line->too_long) {
      ignoring(fmt::format("the line is longer than {} bytes", MAX_LINE_BYTES));
      continue;
    }
    const std::string_view text = trim(line->text);
    if (text.empty()) continue;
    auto message = parse(text);
    if (!message) {
      ignoring(message.error());
      continue;
    }
    // A failed send alone loses just this message; only a closed inbox ends the loop.
    if (!inbox.send(InboxItem{std::move(*message)}) && inbox.closed()) return;
  }
  inbox.send(InboxItem{});
  inbox.close();
}

}  // namespace zarnu::viewer::app
