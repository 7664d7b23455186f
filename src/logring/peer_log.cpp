/*
 * Brings the log lines of the peer-link libraries into the client's log and holds back floods of
 * similar lines. install_peer_log_sink hands peer_sink to the libraries; for each line the sink
 * asks the log filter, forms a kind with line_kind and lets one process-wide RepeatLimiter decide.
 * An admitted line is written with the count of those held back before it.
 */
#include "logring/peer_log.hpp"

#include <utility>

#include <fmt/format.h>
#include <peerlink/proto/log.hpp>

#include "log/log.hpp"

namespace zarnu::logring {

RepeatLimiter::Verdict RepeatLimiter::admit(std::string_view kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // Bounds the memory used. Clearing also forgets the windows and the held-back counts of all
    // other kinds, so these start afresh.
    if (kinds_.size() >= MAX_KINDS) kinds_.clear();
    it = kinds_.emplace(std::string(kind), Kind{now, 0, 0}).first;
  }
  Kind& k = it->second;
  if (now - k.window_start >= WINDOW) {
    k.window_start = now;
    k.shown = 0;
  }
  if (k.shown >= SHOWN_PER_WINDOW) {
    ++k.held_back;
    return {};
  }
  ++k.shown;
  return {true, std::exchange(k.held_back, 0)};
}

std::string line_kind(std::string_view target, std::string_view message) {
  std::string kind(target);
  kind += '|';
  for (std::size_t i = 0; i < message.size() && i < 48; ++i) {
    if (message[i] >= '0' && message[i] <= '9') break;
    kind += message[i];
  }
  return kind;
}

namespace {

RepeatLimiter& limiter() {
  static RepeatLimiter instance;
  return instance;
}

void peer_sink(peerlink::proto::log::Level level, std::string_view target,
               std::string_view message) {
  // The two level scales share their values (Error 1 … Trace 5).
  const auto ours = static_cast<log::Level>(level);
  // Asked before the limiter, so that lines the filter drops use up no place in a window.
  if (!log::enabled(ours, target)) return;
  const auto verdict = limiter().admit(line_kind(target, message), RepeatLimiter::Clock::now());
  if (!verdict.write) return;
  if (verdict.held_back == 0) {
    log::event(ours, target, message, {});
    return;
  }
  log::event(ours, target,
             fmt::format("{} ({} more like it were not shown)", message, verdict.held_back), {});
}

}  // namespace

void install_peer_log_sink() {
  // The libraries format nothing above the most detailed level the filter passes for
  // their targets: their trace lines run per packet.
  constexpr std::string_view TARGETS[] = {"peerlink",
                                          "peerlink::peer_connection",
                                          "peerlink::dtls",
                                          "peerlink::sctp",
                                          "peerlink_ice",
                                          "peerlink_turn",
                                          "peerlink_interceptor",
                                          "peerlink_dtls",
                                          "peerlink_proto"};
  // The levels are tried from 1 to 5, so the last one that passes for some target wins; Error
  // stays when none passes.
  auto most = peerlink::proto::log::Level::Error;
  for (int l = 1; l <= 5; ++l)
    for (const auto target : TARGETS)
      if (log::enabled(static_cast<log::Level>(l), target))
        most = static_cast<peerlink::proto::log::Level>(l);
  peerlink::proto::log::set_sink(&peer_sink, most);
}

}  // namespace zarnu::logring
