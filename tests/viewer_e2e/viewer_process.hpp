// The real `zarnu-client --viewer`, started and fed through the viewer host as the main
// client does, with its lines relayed to and from a test sender.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "viewer/host/host.hpp"
#include "viewer_e2e/harness.hpp"

namespace zarnu::viewer::e2e {

namespace from = host::from_viewer;
namespace to = host::to_viewer;

class ViewerRun {
 public:
  // Headless: Qt's offscreen platform (the host sets the GPU renderer; without OpenGL the
  // toolkit draws on the CPU).
  explicit ViewerRun(bool no_av1 = false) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    host::ViewerCommand command;
    command.program = ZARNU_CLIENT_BINARY;
    command.no_av1 = no_av1;
    host::ViewerLaunch launch;
    auto started = host::start_viewer(
        command, host::hello_of(net::proto::User{net::proto::UserId{42}, "robin"}, "a test stream",
                                host::IceWire{}, launch));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) process.emplace(std::move(*started));
  }

  void send(host::ToViewer message) {
    if (process) process->send(message);
  }

  // Takes what the viewer wrote; relays answers and candidates to `sender` and the sender's
  // candidates to the viewer.
  void pump(Loop& loop, TestSender* sender) {
    if (!process) return;
    if (sender)
      for (auto& c : sender->take_candidates()) send({to::Ice{std::move(c)}});
    while (auto event = process->events()->try_receive()) {
      if (std::holds_alternative<host::ViewerEnd>(*event)) {
        ended_at = Clock::now();
        continue;
      }
      auto& line = std::get<host::FromViewer>(*event);
      if (auto* a = std::get_if<from::Answer>(&line.value)) {
        answer = a->sdp;
        if (sender) {
          auto applied = loop.wait_on_runtime(sender->apply_answer(a->sdp));
          EXPECT_TRUE(applied) << (applied ? "" : applied.error());
        }
      } else if (auto* c = std::get_if<from::Ice>(&line.value)) {
        if (sender) {
          auto added = loop.wait_on_runtime(sender->add_candidate(c->candidate));
          EXPECT_TRUE(added) << (added ? "" : added.error());
        }
      } else if (auto* s = std::get_if<from::Status>(&line.value)) {
        statuses.push_back(*s);
      } else if (auto* closed = std::get_if<from::Closed>(&line.value)) {
        closes.push_back(closed->reason);
        if (!closed_at) closed_at = Clock::now();
      }
    }
  }

  // Pumps until `cond` or the viewer's output ended.
  bool pump_until(Loop& loop, TestSender* sender, const std::function<bool()>& cond,
                  Clock::duration patience = std::chrono::seconds(60)) {
    return eventually(
               [&] {
                 pump(loop, sender);
                 return cond() || ended_at.has_value();
               },
               patience) &&
           cond();
  }

  std::optional<host::ViewerProcess> process;
  std::optional<std::string> answer;
  std::vector<from::Status> statuses;
  std::vector<std::string> closes;
  std::optional<Clock::time_point> closed_at;
  std::optional<Clock::time_point> ended_at;
};

}  // namespace zarnu::viewer::e2e
