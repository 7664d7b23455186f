// Quitting the main window: open viewers are told "stop" before they are let go.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "support/app_fixture.hpp"

namespace zarnu::app {
namespace {
namespace quit_test {

struct Lines {
  std::map<std::uint64_t, std::vector<std::string>> tags;  // by streamer
  int reaped = 0;
};

struct Pipe final : viewer::host::ViewerPipe {
  Pipe(std::shared_ptr<Lines> l, std::uint64_t s) : lines(std::move(l)), streamer(s) {}
  void send(const viewer::host::ToViewer& m) override {
    lines->tags[streamer].emplace_back(m.tag());
  }
  std::shared_ptr<Lines> lines;
  std::uint64_t streamer;
};

struct Child final : viewer::host::ViewerChild {
  explicit Child(std::shared_ptr<Lines> l) : lines(std::move(l)) {}
  void reap() override { ++lines->reaped; }
  std::shared_ptr<Lines> lines;
};

class Quit : public test_app::AppFixture {
 protected:
  void watching(std::initializer_list<std::uint64_t> streamers) {
    for (const auto id : streamers)
      session().streams.viewers.emplace(
          UserId{id}, viewer::host::ViewerProcess(std::make_shared<Pipe>(lines, id),
                                                  std::make_unique<Child>(lines)));
  }
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

bool exits(const Task& task) {
  for (const auto& item : task.items())
    if (std::holds_alternative<toolkit::core::ExitItem>(item)) return true;
  return false;
}

TEST_F(Quit, EveryOpenViewerGetsStopBeforeTheWindowLetsGoOfIt) {
  watching({3, 4});
  // Showing the window is no quit: nothing goes to the viewers.
  EXPECT_FALSE(exits(program_update(
      *app_, AppMsg::OutsideRequest{AppMsg::OutsideRequest::Kind::Show})));
  EXPECT_TRUE(lines->tags.empty());
  // SIGTERM's request quits; "stop" goes to each viewer, which is then let go with the window.
  EXPECT_TRUE(exits(program_update(
      *app_, AppMsg::OutsideRequest{AppMsg::OutsideRequest::Kind::Stop})));
  EXPECT_EQ(lines->tags, (std::map<std::uint64_t, std::vector<std::string>>{
                             {3, {"stop"}}, {4, {"stop"}}}));
  EXPECT_EQ(lines->reaped, 0);
  app_.reset();
  EXPECT_EQ(lines->reaped, 2);
}

}  // namespace quit_test
}  // namespace
}  // namespace zarnu::app
