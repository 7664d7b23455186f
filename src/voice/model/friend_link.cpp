/*
 * Keeps one friend's link record: it turns running packet totals into per-second samples and
 * carries history across new connections. push_second fills the ring of samples that
 * recent_concealed_percent reads. reset restarts the record in place, while renewed builds a new
 * one.
 */
#include "voice/model/friend_link.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zarnu::voice::model {

FriendLink FriendLink::fresh(bool they_call, Instant now) {
  FriendLink link;
  link.they_call = they_call;
  link.phase_since = now;
  return link;
}

void FriendLink::reset(Instant now) {
  latest.reset();
  phase = LinkPhase::FindingPath;
  phase_since = now;
  recall_due.reset();
  dropped_at.reset();
  last_restart.reset();
  // An open episode survives, so the next connection can still report the whole time down and how
  // long this new attempt took.
  if (episode) {
    episode->recovery = Recovery::NewConnection;
    episode->recovery_start = now;
  }
}

FriendLink FriendLink::renewed(Instant now) const {
  FriendLink link = fresh(true, now);
  link.counters_seen = counters_seen;
  link.last_received = last_received;
  link.last_concealed = last_concealed;
  link.samples = samples;
  link.episode = episode;
  link.route_label = route_label;
  link.our_side_mark = our_side_mark;
  return link;
}

void FriendLink::push_second(std::uint64_t received_total, std::uint64_t concealed_total,
                             std::optional<std::uint32_t> rtt_ms, bool relayed,
                             std::uint32_t buffer_ms, std::optional<std::string> route) {
  if (samples.size() >= SAMPLES_KEPT) samples.pop_front();
  LinkSample sample{.rtt_ms = rtt_ms, .buffer_ms = buffer_ms, .relayed = relayed};
  // Without a baseline the sample stays at 0, so an old total isn't taken for one second's
  // traffic. After that, totals of 1000 and 1050 give 50, and a total that fell gives 0.
  if (counters_seen) {
    sample.received = received_total > last_received ? received_total - last_received : 0;
    sample.concealed = concealed_total > last_concealed ? concealed_total - last_concealed : 0;
  }
  samples.push_back(sample);
  last_received = received_total;
  last_concealed = concealed_total;
  counters_seen = true;
  if (route) route_label = std::move(*route);
}

std::pair<bool, double> FriendLink::recent_concealed_percent() const {
  std::uint64_t received = 0;
  std::uint64_t concealed = 0;
  const std::size_t n = std::min<std::size_t>(samples.size(), 10);
  // Starts at most ten samples from the end; fewer samples are all used. With 190 received and 10
  // concealed the result is 5 %.
  for (std::size_t i = samples.size() - n; i < samples.size(); ++i) {
    received += samples[i].received;
    concealed += samples[i].concealed;
  }
  if (received + concealed == 0) return {false, 0.0};
  return {true, 100.0 * static_cast<double>(concealed) / static_cast<double>(received + concealed)};
}

std::string route_text(const commands::LinkRoute& route) {
  std::string out = fmt::format("{}→{} {}", commands::candidate_kind_text(route.local_kind),
                                commands::candidate_kind_text(route.remote_kind), route.protocol);
  if (route.rtt_ms) out += fmt::format(" {} ms", *route.rtt_ms);
  return out;
}

}  // namespace zarnu::voice::model
