// The main window's program driven through `App::update_with`: boot, login, the server
// link's events, the window and key rules, the tray tick, requests from outside and the
// title.
#include "app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <platform/fake_credentials.hpp>
#include <platform/fake_tray_icon.hpp>

#include "app/keys.hpp"
#include "config/session_token.hpp"
#include "net/ws.hpp"
#include "single_instance/single_instance.hpp"
#include "support/app_tasks.hpp"
#include "support/log_capture.hpp"
#include "wake/doorbell.hpp"

namespace zarnu::app {
namespace {
namespace app_test {

using test_tasks::blocking_jobs;

namespace server = net::proto::server;
using toolkit::WindowId;
using WindowKind = toolkit::core::WindowOp::Kind;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr ChannelId GENERAL{20};
constexpr ChannelId RANDOM{21};
constexpr ChannelId LOUNGE{10};
constexpr ChannelId MEMES{22};
constexpr std::string_view SERVER = "http://127.0.0.1:1";

// ---- task inspection ----

std::vector<WindowKind> window_ops(const Task& task) {
  std::vector<WindowKind> kinds;
  for (const auto& item : task.items())
    if (const auto* op = std::get_if<toolkit::core::WindowOp>(&item)) kinds.push_back(op->kind);
  return kinds;
}

bool exits(const Task& task) {
  for (const auto& item : task.items())
    if (std::holds_alternative<toolkit::core::ExitItem>(item)) return true;
  return false;
}

// ---- server messages ----

net::ws::LinkEvent server_event(net::proto::ServerMsg::Variant msg) {
  return net::ws::LinkEvent{net::ws::LinkEvent::Server{net::proto::ServerMsg{std::move(msg)}}};
}

server::Ready ready() {
  server::Ready r;
  r.me = {ME, "me"};
  r.channels = {{LOUNGE, "lounge", ChannelKind::Voice, 0},
                {GENERAL, "general", ChannelKind::Text, 1},
                {RANDOM, "random", ChannelKind::Text, 2},
                {MEMES, "memes", ChannelKind::Text, 3}};
  r.users = {{ME, "me"}, {ANNA, "anna"}};
  return r;
}

server::MsgNew message(std::int64_t id, ChannelId channel, UserId author) {
  server::MsgNew m;
  m.message.id = MessageId{id};
  m.message.channel_id = channel;
  m.message.author_id = author;
  m.message.author = author == ME ? "me" : "anna";
  m.message.content = "hi";
  return m;
}

net::ws::LinkEvent dropped(std::string reason = "connection reset") {
  return net::ws::LinkEvent{
      net::ws::LinkEvent::Disconnected{std::move(reason), std::chrono::seconds(2)}};
}

// ---- fixture ----

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-app-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("ZARNU_REJOIN_VOICE");
    logring::set_reports_enabled(true);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path config_path() const { return dir_ / "zarnu" / "config.json"; }

  void write_config(std::string_view json) { std::ofstream(config_path()) << json; }
  std::string read_config() const {
    std::ifstream in(config_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void plant_token(std::string_view user) {
    config::store_session_token(store_, SERVER, user, platform::Secret("tok-1234567890"));
  }

  Services services(bool with_tray = false) {
    Services s;
    s.store = &store_;
    s.now = [this] { return now_; };
    if (with_tray)
      s.make_tray = [this](bool close_to_tray) {
        return tray::Tray::create(close_to_tray, facility_);
      };
    s.open_link = [this](const std::string& url) -> std::expected<void, std::string> {
      opened_.push_back(url);
      return {};
    };
    return s;
  }

  App boot(bool with_tray = false) { return App::create(services(with_tray)).first; }

  // A session that got "ready" and a sender.
  App online() {
    write_config(
        R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})");
    plant_token("me");
    App app = boot();
    connect(app);
    app.update_with(AppMsg::Link{server_event(ready())});
    return app;
  }

  void connect(App& app) {
    queue_ = std::make_shared<net::ws::OutgoingQueue>(net::ws::OUTGOING_CAPACITY);
    app.update_with(
        AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
  }

  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  platform::tray::FakeFacility facility_;
  Instant now_ = Instant{} + std::chrono::hours(1);
  std::vector<std::string> opened_;
  std::shared_ptr<net::ws::OutgoingQueue> queue_;
};

// ---- boot ----

TEST_F(AppTest, FirstStartShowsTheLoginAndWhatsNewAfterTheFirstLogin) {
  App app = boot();
  ASSERT_NE(app.login_form(), nullptr);
  EXPECT_EQ(app.previous_version, "");
  EXPECT_TRUE(app.show_whats_new_after_login);
  EXPECT_EQ(app.config.last_seen_version, "0.108.0");
  EXPECT_THAT(read_config(), ::testing::HasSubstr("\"last_seen_version\": \"0.108.0\""));

  app.update_with(AppMsg::AuthFinished{
      net::api::AuthResponse{platform::Secret("tok-abcdef123456"), {ME, "me"}}});
  ASSERT_NE(app.session(), nullptr);
  EXPECT_EQ(app.session()->page, Page::WhatsNew);
  EXPECT_FALSE(app.show_whats_new_after_login);
}

TEST_F(AppTest, PreviousVersionAndResumedSession) {
  const struct {
    const char* config;
    bool token;
    const char* previous;
    bool session;
    std::optional<Page> page;
  } cases[] = {
      {R"({"username": "me"})", false, "0.4.0", false, {}},
      {R"({"username": "me", "last_seen_version": "0.107.0"})", false, "0.107.0", false, {}},
      {R"({"username": "me", "last_seen_version": "0.107.0"})", true, "0.107.0", true,
       Page::WhatsNew},
      {R"({"username": "me", "last_seen_version": "0.108.0"})", true, "0.108.0", true, Page::Chat},
      {R"({"last_seen_version": "0.108.0"})", true, "0.108.0", false, {}},
  };
  for (const auto& c : cases) {
    std::string json = c.config;
    json.insert(1, "\"server\": \"http://127.0.0.1:1\", ");
    write_config(json);
    store_ = {};
    if (c.token) plant_token("me");
    App app = boot();
    EXPECT_EQ(app.previous_version, c.previous) << c.config;
    ASSERT_EQ(app.session() != nullptr, c.session) << c.config;
    if (c.page) EXPECT_EQ(app.session()->page, *c.page) << c.config;
  }
}

TEST_F(AppTest, AStartWithTheCurrentVersionWritesNoSettings) {
  write_config(
      R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})");
  plant_token("me");
  const auto before = std::filesystem::last_write_time(config_path());
  const std::string text = read_config();
  auto [app, task] = App::create(services());
  EXPECT_EQ(read_config(), text);
  EXPECT_EQ(std::filesystem::last_write_time(config_path()), before);
  // The window query, the system probe and the update check of a resumed session.
  EXPECT_THAT(window_ops(task), ::testing::ElementsAre(WindowKind::QueryLatest));
  EXPECT_EQ(blocking_jobs(task), 2u);
}

TEST_F(AppTest, NoTrayIsLoggedAndTheCloseButtonQuits) {
  test_support::LogCapture logs;
  facility_.fail_create("no tray host");
  App app = boot(/*with_tray=*/true);
  EXPECT_FALSE(app.tray.has_value());
  EXPECT_TRUE((logs.count("no tray icon; the close button quits")) > 0);
  app.window_id = WindowId{7};
  EXPECT_TRUE(exits(app.update_with(AppMsg::CloseClicked{})));
}

TEST_F(AppTest, CloseHidesToTheTrayWhenThereIsOne) {
  App app = boot(/*with_tray=*/true);
  ASSERT_TRUE(app.tray.has_value());
  app.window_id = WindowId{7};
  const Task task = app.update_with(AppMsg::Window{toolkit::WindowCloseRequested{}, WindowId{7}});
  EXPECT_FALSE(exits(task));
  EXPECT_THAT(window_ops(task), ::testing::ElementsAre(WindowKind::SetMode));
  EXPECT_TRUE(app.hidden_to_tray);

  app.config.close_to_tray = false;
  EXPECT_TRUE(exits(app.update_with(AppMsg::CloseClicked{})));
}

// ---- login ----

TEST_F(AppTest, LoginFormChecksBeforeSending) {
  App app = boot();
  LoginForm& form = *app.login_form();
  form.username = "   ";
  form.password = "pw";
  EXPECT_TRUE(app.update_with(AppMsg::LoginSubmitted{}).empty());
  EXPECT_EQ(form.error, "Username and password are required.");

  app.update_with(AppMsg::LoginUsernameEdited{{"me"}});
  EXPECT_EQ(form.error, std::nullopt);
  form.server = "example.org/";
  form.invite = "  ";
  const Task sent = app.update_with(AppMsg::LoginSubmitted{});
  EXPECT_EQ(blocking_jobs(sent), 1u);
  EXPECT_TRUE(form.busy);
  EXPECT_EQ(form.server, "https://example.org");
  EXPECT_TRUE(app.update_with(AppMsg::LoginSubmitted{}).empty());

  app.update_with(AppMsg::AuthFinished{std::unexpected(std::string("wrong password (bad_login)"))});
  EXPECT_FALSE(form.busy);
  EXPECT_EQ(form.error, "wrong password (bad_login)");
}

TEST_F(AppTest, ASuccessfulLoginStoresTheTokenAndStartsTheSession) {
  test_support::LogCapture logs;
  App app = boot();
  app.login_form()->server = "http://127.0.0.1:1";
  app.login_form()->busy = true;
  app.update_with(AppMsg::AuthFinished{
      net::api::AuthResponse{platform::Secret("tok-abcdef123456"), {ME, "Me"}}});
  ASSERT_NE(app.session(), nullptr);
  EXPECT_EQ(app.config.username, "Me");
  EXPECT_EQ(config::load_session_token(store_, "http://127.0.0.1:1", "Me")->expose(),
            "tok-abcdef123456");
  EXPECT_THAT(read_config(), ::testing::HasSubstr("\"username\": \"Me\""));
  EXPECT_FALSE((logs.count("tok-abcdef123456")) > 0);

  // Login messages do nothing in a session; chat messages nothing on the login screen.
  EXPECT_TRUE(app.update_with(AppMsg::LoginSubmitted{}).empty());
  app.update_with(AppMsg::LogOut{});
  ASSERT_NE(app.login_form(), nullptr);
  EXPECT_FALSE(config::load_session_token(store_, "http://127.0.0.1:1", "Me").has_value());
  EXPECT_TRUE(app.update_with(AppMsg::ComposerEdited{{"hello"}}).empty());
}

// ---- server link ----

TEST_F(AppTest, LinkStatesAndTheRejectedSession) {
  App app = online();
  Session& s = *app.session();
  EXPECT_TRUE(s.directory.link_state.online());
  EXPECT_TRUE(s.link_up());

  app.update_with(AppMsg::Link{dropped()});
  EXPECT_NE(s.directory.link_state.offline(), nullptr);
  EXPECT_FALSE(s.link_up());
  connect(app);
  EXPECT_TRUE(s.directory.link_state.connecting());
  app.update_with(AppMsg::Link{server_event(ready())});
  EXPECT_TRUE(s.directory.link_state.online());

  app.update_with(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Rejected{}}});
  ASSERT_NE(app.login_form(), nullptr);
  EXPECT_EQ(app.login_form()->error, "Your session expired. Please log in again.");
}

// A draft typed while offline survives the refused session: the same user's next login
// finds it in its channel; another user's does not.
TEST_F(AppTest, ADraftOutlivesARefusedSessionForTheSameUser) {
  for (const bool same_user : {true, false}) {
    SCOPED_TRACE(same_user ? "same user" : "another user");
    App app = online();
    app.update_with(AppMsg::ChannelSelected{RANDOM});
    app.update_with(AppMsg::Link{dropped()});
    app.update_with(AppMsg::ComposerEdited{{"did this go?"}});
    app.update_with(AppMsg::ComposerSubmitted{});
    ASSERT_EQ(app.session()->chat.composer_notice, "Offline: message not sent.");
    app.update_with(AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Rejected{}}});
    ASSERT_NE(app.login_form(), nullptr);
    app.update_with(AppMsg::AuthFinished{net::api::AuthResponse{
        platform::Secret("tok-abcdef123456"), {same_user ? ME : ANNA, "me"}}});
    ASSERT_NE(app.session(), nullptr);
    EXPECT_EQ(app.session()->chat.composer, same_user ? "did this go?" : "");
    connect(app);
    app.update_with(AppMsg::Link{server_event(ready())});
    if (same_user) EXPECT_EQ(app.session()->directory.current_channel, RANDOM);
  }
}

TEST_F(AppTest, TheFifthDropWithinTwoMinutesSendsOneReport) {
  App app = online();
  for (int i = 1; i <= 7; ++i) {
    now_ += std::chrono::seconds(10);
    const Task task = app.update_with(AppMsg::Link{dropped()});
    EXPECT_EQ(blocking_jobs(task), i == 5 ? 1u : 0u) << "drop " << i;
  }
}

TEST_F(AppTest, TitleCountsTheUnreadMessages) {
  App app = online();
  EXPECT_EQ(app.title(), "Zarnu");
  app.update_with(AppMsg::ChannelSelected{GENERAL});
  for (std::int64_t id = 100; id < 103; ++id)
    app.update_with(AppMsg::Link{server_event(message(id, RANDOM, ANNA))});
  app.update_with(AppMsg::Link{server_event(message(103, MEMES, ANNA))});
  app.update_with(AppMsg::Link{server_event(message(104, MEMES, ANNA))});
  // In the open channel at its newest end: no unread message.
  app.update_with(AppMsg::Link{server_event(message(106, GENERAL, ANNA))});
  app.update_with(AppMsg::Link{server_event(message(105, RANDOM, ME))});
  EXPECT_EQ(app.title(), "(5) Zarnu");
}

TEST_F(AppTest, ServerErrorsShowUnderTheComposer) {
  App app = online();
  Session& s = *app.session();
  app.update_with(
      AppMsg::Link{server_event(server::Error{"bad_message", "unknown field `activity`"})});
  EXPECT_EQ(s.chat.composer_notice, std::nullopt);
  EXPECT_FALSE(s.profile.activity.accepted);
  app.update_with(AppMsg::Link{server_event(server::Error{"bad_message", "no such channel"})});
  EXPECT_EQ(s.chat.composer_notice, "no such channel (bad_message)");
  // A server's long or many-lined text shows as one short line.
  app.update_with(AppMsg::Link{
      server_event(server::Error{"internal", std::string(10'000'000, 'e') + "\nmore"})});
  EXPECT_EQ(s.chat.composer_notice, std::string(net::api::NOTICE_CHARS, 'e') + "\u2026 (internal)");
}

// ---- window, keys and scale ----

toolkit::KeyPressed press(toolkit::Key key, std::string character = {}, toolkit::Modifiers m = {}) {
  toolkit::KeyPressed p;
  p.key = key;
  p.character = character;
  p.unmodified = character;
  p.text = m.control ? "" : character;
  p.modifiers = m;
  return p;
}

TEST_F(AppTest, UiScaleStepsStayOnTheGrid) {
  const struct {
    float scale;
    std::uint8_t step;
    float expected;
  } cases[] = {
      {1.50f, 0, 1.50f}, {0.80f, 1, 0.80f}, {0.85f, 1, 0.80f}, {1.0f, 0, 1.05f}, {1.25f, 2, 1.0f}};
  for (const auto& c : cases) {
    App app = boot();
    app.config.ui_scale = c.scale;
    const std::string before = read_config();
    app.update_with(AppMsg::UiScaleKey{c.step});
    EXPECT_FLOAT_EQ(app.config.ui_scale, c.expected) << c.scale;
    EXPECT_EQ(read_config() == before, c.scale == c.expected) << c.scale;
  }
}

TEST_F(AppTest, EscapeAndTypingFollowTheirOrder) {
  App app = online();
  Session& s = *app.session();
  app.update_with(AppMsg::ChannelSelected{GENERAL});

  s.settings.key_capture = 2;
  s.call.friend_menu.place = FriendMenu::MEMBERS_RAIL;
  app.update_with(AppMsg::Key{press(toolkit::Key::Escape)});
  EXPECT_EQ(s.settings.key_capture, CAPTURE_NONE);
  EXPECT_TRUE(s.call.friend_menu.open());
  app.update_with(AppMsg::Key{press(toolkit::Key::Escape)});
  EXPECT_FALSE(s.call.friend_menu.open());

  app.update_with(AppMsg::Key{press(toolkit::Key::Character, "h")});
  EXPECT_EQ(s.chat.composer, "h");
  s.page = Page::Settings;
  app.update_with(AppMsg::Key{press(toolkit::Key::Character, "i")});
  EXPECT_EQ(s.chat.composer, "h");
  app.update_with(AppMsg::Key{press(toolkit::Key::Escape)});
  EXPECT_EQ(s.page, Page::Chat);
}

TEST(KeyFilters, WhichKeysAct) {
  using toolkit::Code;
  using toolkit::Key;
  const toolkit::Modifiers ctrl{.control = true};
  const toolkit::Modifiers ctrl_shift{.shift = true, .control = true};
  const toolkit::Modifiers ctrl_alt{.control = true, .alt = true};
  auto key = [](Key k, std::string c, toolkit::Modifiers m, Code code = Code::Unidentified,
                bool repeat = false) {
    toolkit::KeyPressed p = press(k, c, m);
    p.code = code;
    p.repeat = repeat;
    return toolkit::Event(p);
  };
  auto step = [](const std::optional<AppMsg>& m) -> int {
    if (!m) return -1;
    return m->get<AppMsg::UiScaleKey>().step;
  };
  const auto st = toolkit::Status::Ignored;
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "=", ctrl_shift), st)), 0);
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "-", ctrl), st)), 1);
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "0", ctrl, Code::Digit0), st)), 2);
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "+", ctrl, Code::NumpadAdd, true), st)),
            0);
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "=", ctrl_alt), st)), -1);
  EXPECT_EQ(step(keys::ui_scale_filter(key(Key::Character, "=", {}), st)), -1);

  EXPECT_TRUE(keys::sidebar_filter(key(Key::Character, "b", ctrl_shift), st));
  EXPECT_FALSE(keys::sidebar_filter(key(Key::Character, "b", ctrl, Code::KeyB, true), st));
  EXPECT_TRUE(keys::paste_filter(key(Key::Character, "v", ctrl), st));
  EXPECT_FALSE(keys::paste_filter(key(Key::Character, "v", ctrl_shift), st));
  EXPECT_FALSE(keys::paste_filter(key(Key::Character, "v", ctrl, Code::KeyV, true), st));

  EXPECT_TRUE(keys::edit_esc_filter(key(Key::Escape, "", {}), toolkit::Status::Captured));
  EXPECT_FALSE(keys::edit_esc_filter(key(Key::Escape, "", {}), toolkit::Status::Ignored));

  EXPECT_EQ(keys::typed_text(key(Key::Character, "é", {})), "é");
  EXPECT_EQ(keys::typed_text(key(Key::Character, "a", ctrl)), std::nullopt);
  EXPECT_EQ(keys::typed_text(key(Key::Character, "\x7f", {})), std::nullopt);
}

// ---- small handlers ----

TEST_F(AppTest, ComposerSendsOnlineOnly) {
  App app = online();
  Session& s = *app.session();
  app.update_with(AppMsg::ChannelSelected{GENERAL});
  s.chat.composer = "   ";
  send_composed(s, {});
  EXPECT_EQ(s.chat.composer_notice, std::nullopt);
  EXPECT_FALSE(queue_->try_receive().has_value());

  s.chat.composer = " hello ";
  send_composed(s, {});
  EXPECT_EQ(s.chat.composer, "");
  const auto sent = queue_->try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::get<net::proto::client::MsgSend>(sent->value).content, "hello");

  app.update_with(AppMsg::Link{dropped()});
  s.chat.composer = "later";
  send_composed(s, {});
  EXPECT_EQ(s.chat.composer, "later");
  EXPECT_EQ(s.chat.composer_notice, "Offline: message not sent.");
}

TEST_F(AppTest, OnlyWebLinksAreOpened) {
  App app = online();
  for (const char* url : {"HTTPS://example.org", "file:///etc/passwd", "javascript:alert(1)"})
    app.update_with(AppMsg::OpenLink{{url}});
  app.update_with(AppMsg::OpenLink{{"https://example.org/a b"}});
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://example.org/a b"));
}

TEST_F(AppTest, ScrollingFollowsTheNewestEnd) {
  App app = online();
  Session& s = *app.session();
  app.update_with(AppMsg::ChannelSelected{GENERAL});
  auto viewport = [](float from_bottom, float content) {
    toolkit::Viewport v;
    v.bounds = {600, 400};
    v.content = {600, content};
    v.absolute_offset = {0, from_bottom};
    return v;
  };
  app.update_with(AppMsg::MessagesScrolled{viewport(12.0f, 2000)});
  EXPECT_TRUE(s.directory.stick_to_newest);
  app.update_with(AppMsg::MessagesScrolled{viewport(12.5f, 2000)});
  EXPECT_FALSE(s.directory.stick_to_newest);
  app.update_with(AppMsg::MessagesScrolled{viewport(0, 300)});
  EXPECT_FLOAT_EQ(s.chat.list_position, 1.0f);
}

// Runs the sources of an app's subscription in virtual time: timers fire in advance(), the
// channels' items are handed over on the test's thread in next().
class SourceRig final : public toolkit::core::SourceHost, public toolkit::core::Publisher {
 public:
  explicit SourceRig(const Subscription& sub) {
    for (const auto& source : sub.sources()) running_.push_back(source->start(*this));
  }
  ~SourceRig() {
    running_.clear();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      posted_.clear();
    }
    retired_.clear();
  }

  std::size_t timers() const { return timers_.size(); }

  // Moves the virtual clock on, firing the timers that fall due.
  void advance(std::chrono::nanoseconds d) {
    const Instant end = now_ + d;
    for (;;) {
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](auto& a, auto& b) { return a.second.next < b.second.next; });
      if (due == timers_.end() || due->second.next > end) break;
      now_ = due->second.next;
      due->second.next += due->second.period;
      auto tick = due->second.tick;
      tick();
    }
    now_ = end;
  }

  // The next message a channel hands over; none after a generous wait.
  std::optional<AppMsg> next() {
    while (messages.empty()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !posted_.empty(); }))
        return std::nullopt;
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      fn();
    }
    AppMsg m = std::move(messages.front());
    messages.erase(messages.begin());
    return m;
  }

  Instant now() override { return now_; }
  std::unique_ptr<toolkit::core::Running> start_timer(std::chrono::nanoseconds period,
                                                      std::function<void()> tick) override {
    const int id = next_timer_++;
    timers_[id] = {period, now_ + period, std::move(tick)};
    return std::make_unique<Handle>(*this, id);
  }
  std::shared_ptr<toolkit::core::Poster> poster() override { return poster_; }
  void publish(const toolkit::core::MsgPtr& msg) override { msg->publish(*this); }
  void publish(const void* msg) override { messages.push_back(*static_cast<const AppMsg*>(msg)); }
  toolkit::core::MsgPtr keep(const void* msg) override {
    return toolkit::core::box<AppMsg>(*static_cast<const AppMsg*>(msg));
  }
  void retire(std::jthread t) override { retired_.push_back(std::move(t)); }

  std::vector<AppMsg> messages;

 private:
  struct Timer {
    std::chrono::nanoseconds period;
    Instant next;
    std::function<void()> tick;
  };
  struct Handle final : toolkit::core::Running {
    Handle(SourceRig& r, int id) : rig(r), id(id) {}
    ~Handle() override { rig.timers_.erase(id); }
    SourceRig& rig;
    int id;
  };
  struct Post final : toolkit::core::Poster {
    explicit Post(SourceRig& r) : rig(r) {}
    void post(std::function<void()> fn) override {
      std::lock_guard lock(rig.mutex_);
      if (rig.closed_) return;
      rig.posted_.push_back(std::move(fn));
      rig.cv_.notify_all();
    }
    SourceRig& rig;
  };

  Instant now_ = Instant{} + std::chrono::hours(1);
  int next_timer_ = 0;
  std::map<int, Timer> timers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  bool closed_ = false;
  std::shared_ptr<Post> poster_ = std::make_shared<Post>(*this);
  std::vector<std::unique_ptr<toolkit::core::Running>> running_;
  std::vector<std::jthread> retired_;
};

TEST_F(AppTest, AnIdleWindowDoesNothingUntilAskedFromOutside) {
  for (const bool with_tray : {false, true}) {
    SCOPED_TRACE(with_tray ? "with a tray" : "without a tray");
    App app = boot(with_tray);
    ASSERT_EQ(app.tray.has_value(), with_tray);
    app.window_id = WindowId{3};
    app.hidden_to_tray = true;
    SourceRig rig(app.subscription());
    // A minute of idle time: no timer at all without a tray; with one, its ticks leave the
    // window as it was.
    EXPECT_EQ(rig.timers(), with_tray ? 1u : 0u);
    rig.advance(std::chrono::minutes(1));
    EXPECT_EQ(rig.messages.size(), with_tray ? 240u : 0u);
    for (const AppMsg& m : std::exchange(rig.messages, {}))
      EXPECT_TRUE(app.update_with(m).is_unchanged());

    // Another launch asks to show the window: the request arrives without a tick.
    single_instance::SHOW_REQUESTED.store(true);
    wake::REQUESTS.ring();
    auto shown = rig.next();
    ASSERT_TRUE(shown.has_value());
    const Task task = app.update_with(*shown);
    EXPECT_THAT(window_ops(task), ::testing::ElementsAre(WindowKind::SetMode, WindowKind::Minimize,
                                                         WindowKind::Present));
    EXPECT_FALSE(app.hidden_to_tray);
    EXPECT_FALSE(single_instance::SHOW_REQUESTED.load());

    // A stop signal ends the program.
    STOP_REQUESTED.store(true);
    wake::REQUESTS.ring();
    auto stop = rig.next();
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(exits(app.update_with(*stop)));
    EXPECT_FALSE(STOP_REQUESTED.load());
  }
}

TEST_F(AppTest, TheTrayTickKeepsTheTooltipAndRunsTheMenu) {
  App app = boot(/*with_tray=*/true);
  app.window_id = WindowId{3};
  app.hidden_to_tray = true;
  EXPECT_TRUE(app.update_with(AppMsg::TrayTick{}).is_unchanged());
  EXPECT_EQ(facility_.shown()->content.tooltip, "Zarnu");
  facility_.choose(tray::SHOW_ID);
  const Task task = app.update_with(AppMsg::TrayTick{});
  EXPECT_FALSE(task.is_unchanged());
  EXPECT_THAT(window_ops(task), ::testing::ElementsAre(WindowKind::SetMode, WindowKind::Minimize,
                                                       WindowKind::Present));
  EXPECT_FALSE(app.hidden_to_tray);
}

// ---- messages and sounds ----

TEST(AppMsgTest, VariantsKeepTheirNumbers) {
  EXPECT_EQ(AppMsg(AppMsg::LoginServerEdited{}).index(), 0u);
  EXPECT_EQ(AppMsg(AppMsg::AuthFinished{std::unexpected(std::string())}).index(), 5u);
  EXPECT_EQ(AppMsg(AppMsg::Redraw{}).index(), 14u);
  EXPECT_EQ(AppMsg(AppMsg::Window{toolkit::WindowFocused{}, {}}).index(), 35u);
  EXPECT_EQ(AppMsg(AppMsg::TrayTick{}).index(), 44u);
  EXPECT_EQ(AppMsg(AppMsg::Voice{}).index(), 48u);
  EXPECT_EQ(AppMsg(AppMsg::SystemInfo{}).index(), 91u);
  EXPECT_EQ(AppMsg(AppMsg::SettingChanged{SettingChange{SettingChange::Sidebar{1}}}).index(), 110u);
  EXPECT_EQ(AppMsg(AppMsg::Key{toolkit::KeyPressed{}}).index(), 117u);
  EXPECT_EQ(AppMsg(AppMsg::Stream{StreamEvent{}}).index(), 138u);
  EXPECT_EQ(AppMsg(AppMsg::LogOut{}).index(), 140u);
  EXPECT_EQ(AppMsg(AppMsg::OutsideRequest{}).index(), 142u);
}

TEST(CueTest, SoundsFollowTheSnapshots) {
  using audio::pipeline::Cue;
  const CueSnapshot idle{};
  CueSnapshot room_a{.in_room = true, .room = ChannelId{1}, .joined = true, .members = {UserId{1}}};
  CueSnapshot room_b = room_a;
  room_b.room = ChannelId{2};
  CueSnapshot two_joined = room_a;
  two_joined.members = {UserId{1}, UserId{2}, UserId{3}};
  CueSnapshot joining = room_a;
  joining.joined = false;
  joining.members = {};
  CueSnapshot joining_more = joining;
  joining_more.members = {};
  CueSnapshot muted = room_a;
  muted.muted = true;

  EXPECT_THAT(cues_between(std::nullopt, room_a), ::testing::IsEmpty());
  EXPECT_THAT(cues_between(idle, room_a), ::testing::ElementsAre(Cue::Joined));
  EXPECT_THAT(cues_between(room_a, room_b), ::testing::ElementsAre(Cue::Joined));
  EXPECT_THAT(cues_between(room_a, idle), ::testing::ElementsAre(Cue::Left));
  EXPECT_THAT(cues_between(room_a, two_joined), ::testing::ElementsAre(Cue::FriendJoined));
  EXPECT_THAT(cues_between(two_joined, room_a), ::testing::ElementsAre(Cue::FriendLeft));
  EXPECT_THAT(cues_between(joining, joining_more), ::testing::IsEmpty());
  EXPECT_THAT(cues_between(room_a, muted), ::testing::ElementsAre(Cue::Muted));
}

}  // namespace app_test
}  // namespace
}  // namespace zarnu::app
