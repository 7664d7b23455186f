// The reader of the viewer's standard input: one message per line into the inbox.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "viewer/app/channel.hpp"
#include "viewer/app/seams.hpp"

namespace zarnu::viewer::app {

// A message of the main client; none marks the end of the input.
struct InboxItem {
  std::optional<host::ToViewer> message;
};

inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;

// Lines of a descriptor, each at most `max` bytes without its newline; a longer line is read
// to its newline and handed on as too long, without its text. With a `wake` descriptor, the
// input ends as soon as that one can be read (the process is ending).
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max = MAX_LINE_BYTES, int wake = -1)
      : fd_(fd), max_(max), wake_(wake) {}

  struct Line {
    std::string text;
    bool too_long = false;
  };
  // None at the end of input or when reading fails; a last line without a newline counts.
  std::optional<Line> next();

 private:
  bool fill();

  bool readable();

  int fd_;
  std::size_t max_;
  int wake_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Hands each message read to the inbox until the input ends or the inbox's receiver has gone;
// then the end marker. Lines that do not read are warned about and skipped.
void read_input(LineReader& reader, const ParseLine& parse, Channel<InboxItem>& inbox);

}  // namespace zarnu::viewer::app
