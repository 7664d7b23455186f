// A main window logged in to an unreachable server, in a configuration folder of its own:
// config.json with a user and the running version, a session token in a fake store.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "config/session_token.hpp"
#include "logring/reports.hpp"

namespace zarnu::app::test_app {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-app-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    logring::set_reports_enabled(true);
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})";
    config::store_session_token(store_, "http://127.0.0.1:1", "me",
                                platform::Secret("tok-1234567890"));
    Services s;
    s.store = &store_;
    s.now = [this] { return now_; };
    s.open_link = [this](const std::string& target) -> std::expected<void, std::string> {
      opened_.push_back(target);
      return {};
    };
    customize(s);
    app_.emplace(App::create(std::move(s)).first);
    ASSERT_NE(app_->session(), nullptr);
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Lets a test change the services before the window starts.
  virtual void customize(Services&) {}

  Session& session() { return *app_->session(); }
  config::Config stored() {
    return config::Config::load_from(dir_ / "zarnu" / "config.json", store_);
  }
  std::string file_text() {
    std::ifstream in(dir_ / "zarnu" / "config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  std::optional<App> app_;
  std::vector<std::string> opened_;
  Instant now_ = Instant{} + std::chrono::hours(1);
};

}  // namespace zarnu::app::test_app
