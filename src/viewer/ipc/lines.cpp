/*
 * Turns messages into protocol lines and back, and moves those lines over file descriptors. On the
 * way in, LineReader cuts the input into lines, read_to_viewer_lines checks their encoding, and
 * parse_line hands the text to read_envelope, which picks a content reader by the tag's index.
 * That index serves both M::TAGS and M::Variant, so the two lists must keep the same order. On the
 * way out, write_message builds the whole line before write_line takes the process-wide lock and
 * sends it. A LineReader carries unread bytes from one call to the next, so one reader must stay
 * with its descriptor.
 */
#include "viewer/ipc/lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::viewer::ipc {

namespace {

constexpr std::string_view TARGET = "zarnu_client::viewer::ipc";

// Merges several lambdas into one visitor, so that std::visit picks the case by the item's type.
// An alternative that no lambda accepts does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether a type has a JSON schema decides whether its variant has a "d". Ended and Stop have
// none.
template <class T>
constexpr bool HAS_CONTENT = json::HasSchema<T>;

// The tag goes first, so read_envelope knows the type when it reaches "d" and need not hold the
// content back. A Stop becomes {"t":"stop"} and a newline.
template <class M>
std::string write_message(const M& message) {
  json::Writer w(json::Style::Compact, 128);
  w.begin_object().key("t").string(message.tag());
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (HAS_CONTENT<T>) {
          w.key("d");
          json::write_record(w, content);
        }
      },
      message.value);
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

template <class M>
std::string envelope_name() {
  return fmt::format("adjacently tagged enum {}", M::NAME);
}

// The content of variant I: its record, or for a variant without data only null.
template <class M, std::size_t I, class Src>
json::Result<M> read_content(Src& src) {
  using T = std::variant_alternative_t<I, typename M::Variant>;
  if constexpr (HAS_CONTENT<T>) {
    auto content = json::read<T>(src);
    if (!content) return std::unexpected(content.error());
    // The alternative is built by index, not by type, so it is the one the tag named.
    return M{typename M::Variant(std::in_place_index<I>, std::move(*content))};
  } else {
    // The kind is checked before read_null so that a wrong value is refused with the words "unit
    // variant".
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::Null) return std::unexpected(src.invalid_type("unit variant"));
    if (auto r = src.read_null(); !r) return std::unexpected(r.error());
    return M{typename M::Variant(std::in_place_index<I>)};
  }
}

template <class M, class Src>
using ContentReader = json::Result<M> (*)(Src&);

// One function pointer per alternative, in variant order. This turns the tag's run-time index into
// the compile-time index that read_content needs.
template <class M, class Src, std::size_t... I>
constexpr auto content_readers(std::index_sequence<I...>) {
  return std::array<ContentReader<M, Src>, sizeof...(I)>{&read_content<M, I, Src>...};
}

template <class M, class Src>
json::Result<M> read_content_at(std::size_t index, Src& src) {
  // The index is not checked here: it must be below the variant's size. It comes from read_tag as
  // a position in M::TAGS, so TAGS must not be longer than the variant.
  static constexpr auto READERS =
      content_readers<M, Src>(std::make_index_sequence<std::variant_size_v<typename M::Variant>>{});
  return READERS[index](src);
}

// Asked when a line has a tag but no "d", to tell a missing content from a variant that has none.
template <class M>
bool carries_data(std::size_t index) {
  static constexpr auto FLAGS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        HAS_CONTENT<std::variant_alternative_t<I, typename M::Variant>>...};
  }
  (std::make_index_sequence<std::variant_size_v<typename M::Variant>>{});
  return FLAGS[index];
}

// The tag: a string that names a variant exactly. The refusal lists the tags, not the text.
template <class M>
json::Result<std::size_t> read_tag(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(r.invalid_type("variant identifier"));
  std::string scratch;
  auto tag = r.read_string(scratch);
  if (!tag) return std::unexpected(tag.error());
  // The position found becomes the variant index: for ToViewer, "offer" gives 2. The match is by
  // exact bytes, so "Offer" is refused.
  const auto it = std::ranges::find(M::TAGS, *tag);
  if (it == M::TAGS.end())
    return std::unexpected(
        r.error(fmt::format("unknown variant, expected {}", json::expected_one_of(M::TAGS))));
  return static_cast<std::size_t>(it - M::TAGS.begin());
}

// [tag, content]: exactly two elements.
template <class M>
json::Result<M> read_pair(json::Reader& r) {
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  auto more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more)
    return std::unexpected(
        r.error(fmt::format("invalid length 0, expected {}", envelope_name<M>())));
  auto index = read_tag<M>(r);
  if (!index) return std::unexpected(index.error());
  // The array form has no shortcut for variants without data: ["stop"] is refused with length 1,
  // while ["stop",null] is read.
  more = r.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more)
    return std::unexpected(
        r.error(fmt::format("invalid length 1, expected {}", envelope_name<M>())));
  auto msg = read_content_at<M>(*index, r);
  if (!msg) return msg;
  if (auto end = r.end_sequence_exact(2); !end) return std::unexpected(end.error());
  return msg;
}

// The kind of the first value chooses the array or the object form. In the object form msg is
// filled on one of three paths: "d" after "t" is read directly, "d" before "t" is held and read
// once the tag arrives, and a variant without data gets a null when "d" is absent.
template <class M>
json::Result<M> read_envelope(std::string_view line) {
  // The outermost container is level 1: MAX_DEPTH levels are taken, one more is refused.
  json::Reader r(line, MAX_DEPTH + 1);
  r.keep_skips_within_limit(true);
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Array) {
    auto msg = read_pair<M>(r);
    if (!msg) return msg;
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    return msg;
  }
  if (*kind != json::Kind::Object) return std::unexpected(r.invalid_type(envelope_name<M>()));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());

  std::optional<std::size_t> tag;
  std::optional<M> msg;
  // Set on both paths of "d", so a second one is refused whether the first was held or already
  // read.
  bool seen_content = false;
  // A content met before its tag is held as a value until the tag is known.
  std::optional<json::BufferedContent> held;
  json::Position held_at;
  std::string scratch;
  for (;;) {
    auto key = r.next_key(scratch);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "t") {
      if (tag) return std::unexpected(r.error("duplicate field `t`"));
      auto index = read_tag<M>(r);
      if (!index) return std::unexpected(index.error());
      tag = *index;
      if (held) {
        json::BufferedSource source(*held);
        auto read = read_content_at<M>(*tag, source);
        // The held value is read after the reader has moved on, so the error is given the place
        // where the content began.
        if (!read) return std::unexpected(read.error().located(held_at));
        msg = std::move(*read);
        held.reset();
      }
    } else if (**key == "d") {
      if (seen_content) return std::unexpected(r.error("duplicate field `d`"));
      seen_content = true;
      if (tag) {
        auto read = read_content_at<M>(*tag, r);
        if (!read) return std::unexpected(read.error());
        msg = std::move(*read);
      } else {
        // Taken before read_value, which moves the reader past the content.
        held_at = r.position();
        auto value = r.read_value();
        if (!value) return std::unexpected(value.error());
        held = std::move(*value);
      }
    } else if (auto s = r.skip_value(); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!tag) return std::unexpected(r.error("missing field `t`"));
  if (!seen_content) {
    if (carries_data<M>(*tag)) return std::unexpected(r.error("missing field `d`"));
    // Stands in for the absent "d", so {"t":"stop"} goes through the same null check as
    // {"t":"stop","d":null}.
    json::BufferedContent null;
    json::BufferedSource source(null);
    auto unit = read_content_at<M>(*tag, source);
    if (!unit) return std::unexpected(unit.error());
    msg = std::move(*unit);
  }
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  // msg is set here: the tag is known, and its content was read directly, from the held value or
  // from the null.
  return std::move(*msg);
}

// A local static is created on first use, and C++ makes that creation thread-safe. It is one lock
// for all descriptors, not one for each.
std::mutex& stdout_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string to_line(const ToViewer& message) {
  return write_message(message);
}
std::string to_line(const FromViewer& message) {
  return write_message(message);
}

std::string overlong_line_error(std::uint64_t bytes) {
  return fmt::format("bad viewer message: a line of {} bytes, over the limit of {}", bytes,
                     MAX_LINE_BYTES);
}

template <class M>
std::expected<M, std::string> parse_line(std::string_view line) {
  // Checked before parsing, so no work is spent on an overlong line. The size is counted without
  // the newline.
  if (line.size() > MAX_LINE_BYTES) return std::unexpected(overlong_line_error(line.size()));
  auto msg = read_envelope<M>(line);
  if (!msg) return std::unexpected("bad viewer message: " + msg.error().message);
  return std::move(*msg);
}

// The template's body is in this source file, so these two instantiations are the ones other
// sources link against. Another message type needs its own line here.
template std::expected<ToViewer, std::string> parse_line<ToViewer>(std::string_view);
template std::expected<FromViewer, std::string> parse_line<FromViewer>(std::string_view);

// A write may take only part: if 4 of 10 bytes go out, the loop goes on with the other 6. After an
// error some bytes may already have been written. Empty input succeeds without a system call.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the pipe took nothing"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_line(const FromViewer& message, int fd) {
  const std::string line = to_line(message);
  // The line includes its newline, which the limit does not count: 1048576 bytes of JSON plus "\n"
  // still pass.
  if (line.size() > MAX_LINE_BYTES + 1) {
    log::warn(TARGET, "a line for the main client is over the limit; not sent",
              {{"tag", message.tag()}, {"bytes", line.size() - 1}});
    return;
  }
  // Held for the whole of write_all, which may need several writes, so that lines from two threads
  // do not mix.
  std::lock_guard lock(stdout_lock());
  (void)write_all(fd, line);
}

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

// Bytes from begin_ to end_ are read but not yet used, and stay for the next call. Clearing line_
// ends the life of the text returned before.
LineReader::Item LineReader::next() {
  line_.clear();
  bool skipping = false;
  std::uint64_t skipped = 0;
  for (;;) {
    if (begin_ == end_) {
      // Text without a final newline is returned first. at_eof_ stays set, so the following call
      // gives End without reading again.
      if (at_eof_) {
        if (skipping) return Overlong{skipped};
        if (!line_.empty()) return ended_line();
        return End{};
      }
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer_, sizeof buffer_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Failed{errno};
      if (n == 0) {
        at_eof_ = true;
        continue;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_ + begin_;
    const char* stop = buffer_ + end_;
    const char* newline = std::find(start, stop, '\n');
    const std::size_t chunk = static_cast<std::size_t>(newline - start);
    // One more byte than the limit: room for the "\r" that may end the line.
    if (!skipping && line_.size() + chunk > max_line_ + 1) {
      skipping = true;
      // With a limit of 10, 8 bytes gathered and a chunk of 4 make 12, over 11. skipped starts at
      // 8 and the chunk below brings it to 12.
      skipped = line_.size();
      // Swapping with an empty string gives the memory back, where clear would normally keep it.
      std::string().swap(line_);
    }
    if (skipping)
      skipped += chunk;
    else
      line_.append(start, chunk);
    // Without a newline the buffer is used up and gets refilled; otherwise the next line starts
    // one byte past the newline.
    begin_ = newline == stop ? end_ : begin_ + chunk + 1;
    if (newline == stop) continue;
    if (skipping) return Overlong{skipped};
    return ended_line();
  }
}

LineReader::Item LineReader::ended_line() {
  const bool carriage_return = !line_.empty() && line_.back() == '\r';
  // The gathering loop lets one byte over the limit through, and this test settles it. With a
  // limit of 10, 11 bytes ending in "\r" make a line of 10, while 11 other bytes are overlong.
  if (line_.size() - (carriage_return ? 1 : 0) > max_line_) {
    const std::uint64_t bytes = line_.size();
    std::string().swap(line_);
    return Overlong{bytes};
  }
  if (carriage_return) line_.pop_back();
  return Line{line_};
}

InputEnd read_to_viewer_lines(int fd, const std::function<bool(ToViewer)>& on_message) {
  using Next = std::optional<InputEnd>;  // none: read on
  const auto on_line = [&](std::string_view line) -> Next {
    // Tested before trimming and parsing. Unlike a line that fails to parse, such a line ends the
    // reading.
    if (!text::is_valid_utf8(line)) return InputEnd::NotUtf8;
    if (text::trim(line).empty()) return std::nullopt;
    auto message = parse_line<ToViewer>(line);
    if (!message) {
      log::warn(TARGET, "ignoring a line from the main client", {{"error", message.error()}});
      return std::nullopt;
    }
    if (!on_message(std::move(*message))) return InputEnd::Stopped;
    return std::nullopt;
  };
  LineReader reader(fd);
  for (;;) {
    // An empty result reads on. The line's text points into the reader, so on_line has to finish
    // with it before next is called again, as it does here.
    const Next end =
        std::visit(Overloaded{
                       [](const LineReader::End&) -> Next { return InputEnd::Eof; },
                       [](const LineReader::Failed&) -> Next { return InputEnd::Failed; },
                       [](const LineReader::Overlong& overlong) -> Next {
                         log::warn(TARGET, "ignoring a line from the main client",
                                   {{"error", overlong_line_error(overlong.bytes)}});
                         return std::nullopt;
                       },
                       [&](const LineReader::Line& line) { return on_line(line.text); },
                   },
                   reader.next());
    if (end) return *end;
  }
}

}  // namespace zarnu::viewer::ipc
