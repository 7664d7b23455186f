// The main window's program against the loopback server: a real login, the WebSocket
// session's events fed to the program, a message sent and echoed, a refused token, and the
// report after five drops reaching the server once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "config/session_token.hpp"
#include "net/ws.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace app_server_test {

using test_tasks::run_jobs;

using namespace std::chrono_literals;

class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("zarnu-app-server-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";
    logring::set_reports_enabled(true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Services services() {
    Services s;
    s.store = &store_;
    s.now = [this] { return now_; };
    return s;
  }

  // Runs the link until `done` holds or ten seconds pass, feeding every event to `app`.
  bool pump(App& app, net::ws::LinkStream& link, boost::asio::io_context& io,
            const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(20ms);
      while (auto event = link.try_next()) {
        for (AppMsg& answer : run_jobs(app.update_with(AppMsg::Link{std::move(*event)})))
          app.update_with(std::move(answer));
      }
    }
    return true;
  }

  App logged_in() {
    App app = App::create(services()).first;
    EXPECT_NE(app.login_form(), nullptr);
    app.update_with(AppMsg::LoginPasswordEdited{{"demo"}});
    for (AppMsg& answer : run_jobs(app.update_with(AppMsg::LoginSubmitted{})))
      app.update_with(std::move(answer));
    return app;
  }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  Instant now_ = Instant{} + 1h;
};

TEST_F(AppServerTest, LogInGetReadyAndSendAMessage) {
  App app = logged_in();
  Session* s = app.session();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(config::load_session_token(store_, server_.base_url(), "demo").has_value());

  boost::asio::io_context io;
  std::optional<net::ws::LinkStream> link;
  link.emplace(io.get_executor(), s->server_url, s->token);
  ASSERT_TRUE(pump(app, *link, io, [&] { return s->link_up(); }));
  ASSERT_TRUE(s->directory.current_channel.has_value());
  const ChannelId open = *s->directory.current_channel;

  s->chat.composer = "hello from the test";
  send_composed(*s, {});
  EXPECT_EQ(s->chat.composer, "");
  ASSERT_TRUE(pump(app, *link, io, [&] {
    const ChannelStore* store = s->directory.channel_store(open);
    return store != nullptr && !store->messages.empty() &&
           store->messages.back().content == "hello from the test";
  }));
  EXPECT_EQ(app.title(), "Zarnu");
  // As the link's source does when it stops: the session ends on its own executor.
  link.reset();
  io.run_for(500ms);
}

TEST_F(AppServerTest, ARefusedTokenEndsTheSession) {
  App app = logged_in();
  ASSERT_NE(app.session(), nullptr);
  boost::asio::io_context io;
  std::optional<net::ws::LinkStream> link;
  link.emplace(io.get_executor(), app.session()->server_url, platform::Secret("not-a-token"));
  ASSERT_TRUE(pump(app, *link, io, [&] { return app.login_form() != nullptr; }));
  link.reset();
  io.run_for(500ms);
  EXPECT_EQ(app.login_form()->error, "Your session expired. Please log in again.");
}

TEST_F(AppServerTest, FiveDropsSendOneReport) {
  App app = logged_in();
  ASSERT_NE(app.session(), nullptr);
  for (int i = 0; i < 8; ++i) {
    now_ += 5s;
    const Task task = app.update_with(AppMsg::Link{net::ws::LinkEvent{
        net::ws::LinkEvent::Disconnected{"connection reset", std::chrono::seconds(1)}}});
    for (AppMsg& answer : run_jobs(task)) app.update_with(std::move(answer));
  }
  std::size_t reports = 0;
  for (const auto& r : server_.requests()) reports += r.method == "POST" && r.path == "/reports";
  EXPECT_EQ(reports, 1u);
}

}  // namespace app_server_test
}  // namespace
}  // namespace zarnu::app
