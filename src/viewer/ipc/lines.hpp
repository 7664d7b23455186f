// Writing and reading the lines of the viewer protocol. A line is one compact JSON object,
// {"t": tag} or {"t": tag, "d": content}, ended by "\n". Reading is strict: a line holds
// one value and nothing else; "t" and "d" may come in either order, other keys are
// skipped; the array form [tag, content] is read too. Lines hold at most MAX_LINE_BYTES
// and nest at most MAX_DEPTH containers deep, both ways. Refusals name kinds and places,
// never the strings the line holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "viewer/ipc/messages.hpp"

namespace zarnu::viewer::ipc {

inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_DEPTH = 32;

// The compact JSON text of the message followed by "\n".
std::string to_line(const ToViewer& message);
std::string to_line(const FromViewer& message);

// One line (without its line end) as a message of type M (ToViewer or FromViewer), or
// "bad viewer message: " followed by the fault and where in the line it lies.
template <class M>
std::expected<M, std::string> parse_line(std::string_view line);

extern template std::expected<ToViewer, std::string> parse_line<ToViewer>(std::string_view);
extern template std::expected<FromViewer, std::string> parse_line<FromViewer>(std::string_view);

// The refusal of a line of `bytes` bytes, over MAX_LINE_BYTES.
std::string overlong_line_error(std::uint64_t bytes);

// Writes all of `bytes` to `fd`, trying again after an interruption; a write that takes
// nothing fails. The error is the system's description.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// The viewer's writer: the line of `message` written whole to `fd` (standard output)
// under a process-wide lock. A line over MAX_LINE_BYTES is not written (a warning); a
// failed write is dropped.
void write_line(const FromViewer& message, int fd = 1);

// Reads `fd` through a buffer of 8 KiB, one line at a time: a line ends at "\n", which is
// dropped with one "\r" before it; text after the last "\n" is a line too. A line over
// the limit is passed over up to its "\n" without being kept.
class LineReader {
 public:
  static constexpr std::size_t BUFFER_BYTES = 8192;

  struct Line {
    std::string_view text;  // valid until the next call
  };
  struct Overlong {
    std::uint64_t bytes = 0;
  };
  struct End {};
  struct Failed {
    int error = 0;  // errno
  };
  using Item = std::variant<Line, Overlong, End, Failed>;

  explicit LineReader(int fd, std::size_t max_line = MAX_LINE_BYTES);
  Item next();

 private:
  // The line gathered so far, ended by a newline or the input's end: without its "\r",
  // or overlong.
  Item ended_line();

  int fd_;
  std::size_t max_line_;
  char buffer_[BUFFER_BYTES];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_eof_ = false;
  std::string line_;
};

// Why reading the main client's lines stopped.
enum class InputEnd : std::uint8_t { Eof, Failed, NotUtf8, Stopped };

// The viewer's reading of its standard input: each `ToViewer` line goes to `on_message`
// (false stops the reading); a blank line is skipped; an unreadable or overlong line is
// skipped with WARN "ignoring a line from the main client". A read failure or a line that
// is not UTF-8 ends the reading as the end of input does.
InputEnd read_to_viewer_lines(int fd, const std::function<bool(ToViewer)>& on_message);

}  // namespace zarnu::viewer::ipc
