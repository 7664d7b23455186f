// The main window's keep-awake request: held during a voice call only while the setting
// "keep the screen awake in a voice call" is on, and let go when the call or the setting ends.
#include <gtest/gtest.h>

#include <platform/fake_keep_awake.hpp>

#include "net/ws.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

namespace zarnu::app {
namespace {
namespace keep_awake_test {

using platform::keep_awake::FakeBackend;
using Calls = std::vector<std::string>;
namespace server = net::proto::server;

constexpr UserId ME{1};
constexpr ChannelId LOUNGE{10};

class MainWindowKeepAwake : public test_app::AppFixture {
 protected:
  void customize(Services& s) override {
    s.keep_awake_backend = [record = record_] { return std::make_unique<FakeBackend>(record); };
  }
  void send(AppMsg msg) {
    app_->update_with(std::move(msg));
    app_->keep_awake.settle();  // the backend's calls are the request's thread's
  }
  void setting(bool on) {
    send(AppMsg::SettingChanged{SettingChange{SettingChange::KeepAwakeInCall{on}}});
  }
  void online() {
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
    server::Ready r;
    r.me = {ME, "me"};
    r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0}};
    r.online = {{ME, "me"}};
    send(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Server{{r}}}});
  }

  std::shared_ptr<FakeBackend::Record> record_ = std::make_shared<FakeBackend::Record>();
  std::shared_ptr<net::ws::OutgoingQueue> queue_ = std::make_shared<net::ws::OutgoingQueue>(64);
};

TEST_F(MainWindowKeepAwake, FollowsTheSettingDuringACall) {
  test_support::LogCapture logs("info");
  online();
  setting(true);
  EXPECT_TRUE(record_->calls.empty());  // no call yet
  send(AppMsg::JoinVoice{LOUNGE});
  ASSERT_FALSE(session().call.voice.is_idle());
  EXPECT_EQ(record_->calls, Calls{"hold in a voice call"});
  setting(false);
  EXPECT_EQ(record_->calls, (Calls{"hold in a voice call", "release"}));
  setting(true);
  send(AppMsg::LeaveVoice{});
  ASSERT_TRUE(session().call.voice.is_idle());
  EXPECT_EQ(record_->calls,
            (Calls{"hold in a voice call", "release", "hold in a voice call", "release"}));
  EXPECT_EQ(logs.count("display kept awake in a voice call"), 2u);
  EXPECT_EQ(logs.count("display keep-awake released (in a voice call)"), 2u);
}

TEST_F(MainWindowKeepAwake, HoldsNothingWhileTheSettingIsOff) {
  online();
  setting(false);
  send(AppMsg::JoinVoice{LOUNGE});
  ASSERT_FALSE(session().call.voice.is_idle());
  EXPECT_TRUE(record_->calls.empty());
}

}  // namespace keep_awake_test
}  // namespace
}  // namespace zarnu::app
