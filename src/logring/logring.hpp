// The ring of recent log lines and the sanitiser every stored log line passes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace zarnu::logring {

inline constexpr std::size_t RING_CAPACITY = 200;
// Characters per line in the ring and in report messages.
inline constexpr std::size_t RING_LINE_LIMIT = 300;
// Characters per line in the log file.
inline constexpr std::size_t FILE_LINE_LIMIT = 2000;

// The last `capacity` sanitised log lines, oldest first. Lines enter only through
// `RingWriter`.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity) : capacity_(capacity) {}
  static std::shared_ptr<LogRing> create(std::size_t capacity = RING_CAPACITY) {
    return std::make_shared<LogRing>(capacity);
  }

  std::size_t capacity() const { return capacity_; }
  // Waits for the lock.
  std::vector<std::string> lines() const;
  // Never waits: empty when another thread holds the lock (the crash path).
  std::vector<std::string> try_lines() const;
  // Never waits and never allocates (the signal handler of a crash): calls `visit` with
  // each line, oldest first, under the lock; false, with no call, when the lock is held.
  template <class Visit>
  bool try_visit_lines(Visit&& visit) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    for (const auto& line : lines_) visit(std::string_view(line));
    return true;
  }

 private:
  friend class RingWriter;
  friend struct LogRingTestAccess;
  void push(std::string line);

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
};

// Lines of one formatted event: split at LF, a CR before the LF removed with it, no empty
// line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// `bytes` when it is valid UTF-8; otherwise a copy in `storage` with U+FFFD for each invalid
// sequence.
std::string_view valid_utf8(std::string_view bytes, std::string& storage);

// The per-output event filter of the ring and the file: the peer-connection packages
// ("peerlink", "peerlink::…", "peerlink_…") pass only at ERROR.
bool log_target_allowed(const log::Metadata& meta);

// Output that stores each line of an event, sanitised to RING_LINE_LIMIT characters. Events
// come with control characters escaped, so that an event is one line.
class RingWriter final : public log::Output {
 public:
  explicit RingWriter(std::shared_ptr<LogRing> ring) : ring_(std::move(ring)) {}
  bool accepts(const log::Metadata& meta) const override { return log_target_allowed(meta); }
  bool escapes_controls() const override { return true; }
  void write(std::string_view bytes) override;

 private:
  std::shared_ptr<LogRing> ring_;
};

// Standard output as the log file has it: each line of an event sanitised to FILE_LINE_LIMIT
// characters, without colour codes (the sanitiser takes control characters out).
class StdoutWriter final : public log::Output {
 public:
  StdoutWriter();
  bool escapes_controls() const override { return true; }
  void write(std::string_view bytes) override;

 private:
  std::unique_ptr<log::Output> out_;
};

// The line sanitiser: nullopt when the line is hidden (blank, or naming a password, token,
// authorization or credential, also with control or invisible characters, or their escapes,
// inside the word); otherwise the line with the values of secret names (passwd, pwd,
// client_secret, api_key, access_key, ice-ufrag, ice-pwd, Cookie, Bearer, a key after a user
// name) written "<secret>", control sequences removed, links, user folder names, invite codes,
// IP addresses and long letter/digit runs masked, cut to `limit` characters.
std::optional<std::string> sanitize(std::string_view text, std::size_t limit);

// `sanitize` with the given Linux user-folder prefixes in place of the process's
// (`user_folder_prefixes` of $HOME, read once).
std::optional<std::string> sanitize(std::string_view text, std::size_t limit,
                                    std::span<const std::string> user_folders);

// Folders whose next component is a user name: "/home/", and the parent of `home` with a
// trailing '/' when `home` is an absolute path below some folder other than "/" or "/home".
std::vector<std::string> user_folder_prefixes(const char* home);

// Replaces each maximal run of `in_class` characters that `accept` takes and that touches
// no alphanumeric or '_' on either side by `replacement`.
std::string mask_tokens(std::string_view text, bool (*in_class)(char32_t),
                        bool (*accept)(std::string_view), std::string_view replacement);

bool invite_char(char32_t c);  // 'A'-'Z', '0'-'9', '-'
bool ipv6_char(char32_t c);    // hexadecimal digits, ':', '.', '%'
bool ipv4_char(char32_t c);    // '0'-'9', '.'

// Three pieces of four characters between '-'.
bool is_invite_code(std::string_view token);
// Before any '%': 2 to 7 ':' ("::" needed below 7), pieces of at most 4 hexadecimal digits,
// at least one digit.
bool is_ipv6(std::string_view token);
// Four dot-separated pieces of 1 to 3 digits, each at most 255.
bool is_ipv4(std::string_view token);

// Registers the process's ring once; a later call changes nothing and returns false.
bool register_ring(std::shared_ptr<LogRing> ring);
// The registered ring's lines (waits for its lock); empty when none is registered.
std::vector<std::string> ring_lines();
// As `ring_lines` but never waits: empty when the ring's lock is held.
std::vector<std::string> try_ring_lines();

}  // namespace zarnu::logring
