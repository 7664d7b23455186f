// The peer-link libraries' log lines (ICE, DTLS, SRTP, SCTP, TURN) in the client's own log,
// where the sanitiser and each output's filter apply. A kind of line that repeats (a flood of
// bad datagrams writes one per datagram) is held back after a few within a window and
// counted; the next line of its kind after the window says how many were not shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu::logring {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t SHOWN_PER_WINDOW = 5;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(10);
  // Kinds followed at once; more start the table afresh.
  static constexpr std::size_t MAX_KINDS = 256;

  // Whether a line of this kind is written at `now`, and how many of its kind were held back
  // since the last one written.
  struct Verdict {
    bool write = false;
    std::size_t held_back = 0;
  };
  Verdict admit(std::string_view kind, Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point window_start;
    std::size_t shown = 0;
    std::size_t held_back = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// The kind of a line: its target and its text up to the first digit (addresses, ports and
// counts differ between lines of one kind), at most 48 bytes of it.
std::string line_kind(std::string_view target, std::string_view message);

// Routes the peer-link libraries' lines into the client's log from now on, at the most
// detailed level the installed filter passes for them.
void install_peer_log_sink();

}  // namespace zarnu::logring
