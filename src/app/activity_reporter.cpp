#include "app/activity_reporter.hpp"

namespace zarnu::app {

namespace {

net::proto::ClientMsg activity_frame(std::optional<std::string> name) {
  return net::proto::ClientMsg{net::proto::client::Activity{std::move(name)}};
}

}  // namespace

std::optional<net::proto::ClientMsg> ActivityReporter::decide(std::optional<std::string> name,
                                                              Instant now) {
  if (!active() || name == last_sent) return std::nullopt;
  if (last_sent_at && now - *last_sent_at < MIN_GAP) return std::nullopt;
  last_sent = name;
  last_sent_at = now;
  return activity_frame(std::move(name));
}

std::optional<net::proto::ClientMsg> ActivityReporter::set_sharing(bool on, Instant now) {
  sharing = on;
  if (on || !ready || !accepted || !last_sent) return std::nullopt;
  last_sent.reset();
  last_sent_at = now;
  return activity_frame(std::nullopt);
}

void ActivityReporter::on_ready(bool lists_activities) {
  ready = true;
  accepted = lists_activities;
  last_sent.reset();
  last_sent_at.reset();
}

void ActivityReporter::link_lost() {
  ready = false;
  last_sent.reset();
}

void ActivityReporter::refused() {
  accepted = false;
  last_sent.reset();
}

}  // namespace zarnu::app
