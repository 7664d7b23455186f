// The chat against the loopback server: two sessions see each other's messages, edits and
// deletions; history comes in pages of 50 as the list nears its top; a picture dropped into
// the composer is uploaded and goes out with the message.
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
#include <platform/image_decode.hpp>

#include "app/app.hpp"
#include "net/ws.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace chat_server_test {

using test_tasks::settle;

using namespace std::chrono_literals;

// One logged-in window with its own server link.
struct Client {
  // Members are destroyed in reverse order, so the link goes before the app that its events are
  // fed to.
  App app;
  std::optional<net::ws::LinkStream> link;
  // Valid only while logged in: the session pointer is dereferenced unchecked.
  Session& s() { return *app.session(); }
};

class ChatServerTest : public ::testing::Test {
 protected:
  // The process id and test name give each test its own directory, so parallel runs do not share a
  // config. The variable and the file have to be in place before log_in creates an App, which
  // takes the server and user name from there.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-chat-server-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";
  }
  void TearDown() override {
    // The links are dropped first, then the context runs for up to 300 ms so that handlers they
    // leave behind can finish while the fixture's members still exist.
    for (auto& c : clients_) c->link.reset();
    io_.run_for(300ms);
    std::filesystem::remove_all(dir_);
  }

  // Creates an App, logs it in with the password alone (the config names the user) and returns
  // once its link is up. The login has to be settled before the link is made, since the link needs
  // the session's token.
  Client& log_in() {
    Services services;
    services.store = &store_;
    // A fixed clock, one hour past the zero instant, keeps time-dependent behaviour the same in
    // every run.
    services.now = [] { return Instant{} + 1h; };
    auto c = std::make_unique<Client>(Client{App::create(std::move(services)).first, {}});
    c->app.update_with(AppMsg::LoginPasswordEdited{{"demo"}});
    settle(c->app, c->app.update_with(AppMsg::LoginSubmitted{}));
    EXPECT_NE(c->app.session(), nullptr);
    c->link.emplace(io_.get_executor(), c->s().server_url, c->s().token);
    // The client joins the list before the pump, which reads only the links found there. The list
    // holds pointers, so a reference returned earlier stays valid when a second login makes the
    // vector grow.
    clients_.push_back(std::move(c));
    Client& added = *clients_.back();
    EXPECT_TRUE(pump([&] { return added.s().link_up(); }));
    return added;
  }

  // Runs every link until `done` holds or ten seconds pass.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running anything.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits at most 20 ms for one handler, then empties the queues of all clients, because one
      // client's action can produce events for the others too.
      io_.run_one_for(20ms);
      for (auto& c : clients_)
        while (auto event = c->link->try_next())
          settle(c->app, c->app.update_with(AppMsg::Link{std::move(*event)}));
    }
    return true;
  }

  // Finds a message by its exact text in the client's current channel, which must already be set.
  // The pointer leads into the store's own list, so use it before the next update can change that
  // list.
  static const Message* find(Client& c, std::string_view content) {
    const ChannelStore* store = c.s().directory.channel_store(*c.s().directory.current_channel);
    if (store == nullptr) return nullptr;
    for (const Message& m : store->messages)
      if (m.content == content) return &m;
    return nullptr;
  }

  // Replaces the whole composer text and submits it. With an edit open, the same submit saves the
  // edit instead of posting a new message.
  void type_and_send(Client& c, std::string text) {
    c.app.update_with(AppMsg::ComposerEdited{{std::move(text)}});
    settle(c.app, c.app.update_with(AppMsg::ComposerSubmitted{}));
  }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(ChatServerTest, TwoSessionsExchangeEditAndDelete) {
  Client& a = log_in();
  Client& b = log_in();
  // find() dereferences the current channel, so both clients need one before the first message.
  ASSERT_TRUE(pump([&] {
    return a.s().directory.current_channel && b.s().directory.current_channel;
  }));

  type_and_send(a, "hello b");
  ASSERT_TRUE(pump([&] { return find(b, "hello b") != nullptr; }));
  type_and_send(b, "hello a :wave:");
  ASSERT_TRUE(pump([&] { return find(a, "hello a \U0001F44B") != nullptr; }));

  // The id is copied out because the pointer from find() may not outlive the updates that follow.
  const MessageId id = find(a, "hello b")->id;
  settle(a.app, a.app.update_with(AppMsg::EditMessage{id}));
  EXPECT_EQ(a.s().chat.composer, "hello b");
  type_and_send(a, "hello b, edited");
  ASSERT_TRUE(pump([&] { return find(b, "hello b, edited") != nullptr; }));
  EXPECT_TRUE(find(b, "hello b, edited")->edited_at.has_value());

  settle(a.app, a.app.update_with(AppMsg::AskDelete{id}));
  settle(a.app, a.app.update_with(AppMsg::ConfirmDelete{id}));
  ASSERT_TRUE(pump([&] { return find(b, "hello b, edited") == nullptr; }));
  EXPECT_EQ(find(a, "hello b, edited"), nullptr);
}

TEST_F(ChatServerTest, HistoryComesInPagesOfFiftyAsTheListNearsItsTop) {
  Client& writer = log_in();
  ASSERT_TRUE(pump([&] { return writer.s().directory.current_channel.has_value(); }));
  // 120 messages make two full pages and a rest: 50 + 50 + 20. Waiting for each one before sending
  // the next fixes their order, which the checks on the first and last message rely on.
  for (int i = 0; i < 120; ++i) {
    const std::string text = "m" + std::to_string(i);
    type_and_send(writer, text);
    ASSERT_TRUE(pump([&] { return find(writer, text) != nullptr; }))
        << text << ": " << writer.s().chat.composer_notice.value_or("");
  }

  // The reader logs in after the last message was sent, so what it shows comes from history and
  // not from live events.
  Client& reader = log_in();
  ASSERT_TRUE(pump([&] {
    const auto* open = reader.s().directory.current_channel ? &*reader.s().directory.current_channel
                                                            : nullptr;
    const ChannelStore* store = open ? reader.s().directory.channel_store(*open) : nullptr;
    return store != nullptr && store->loaded;
  }));
  const ChannelId channel = *reader.s().directory.current_channel;
  auto store = [&] { return reader.s().directory.channel_store(channel); };
  EXPECT_EQ(store()->messages.size(), 50u);
  EXPECT_TRUE(store()->has_more);

  // The list scrolled to 20 px below its top: the next older page.
  toolkit::Viewport near_top;
  // The list can scroll 5000 - 600 = 4400 px. The offset counts from the bottom, so 4380 leaves
  // 4400 - 4380 = 20 px to the top.
  near_top.bounds = {800, 600};
  near_top.content = {800, 5000};
  near_top.absolute_offset = {0, 4380};
  near_top.relative_offset = {0, 4380.0f / 4400.0f};
  // The first scroll adds a full page, 50 + 50 = 100; the second adds the remaining 20 and leaves
  // nothing more to load.
  for (std::size_t want : {100u, 120u}) {
    settle(reader.app, reader.app.update_with(AppMsg::MessagesScrolled{near_top}));
    EXPECT_EQ(store()->messages.size(), want);
  }
  EXPECT_FALSE(store()->has_more);
  EXPECT_EQ(store()->messages.front().content, "m0");
  EXPECT_EQ(store()->messages.back().content, "m119");
}

TEST_F(ChatServerTest, ADroppedPictureIsUploadedAndSentWithTheMessage) {
  Client& a = log_in();
  ASSERT_TRUE(pump([&] { return a.s().directory.current_channel.has_value(); }));
  // Four bytes per pixel: 4 × 3 × 4 = 48.
  const auto png =
      platform::image::encode({4, 3, std::vector<std::uint8_t>(48, 128)}, platform::image::Format::Png);
  ASSERT_TRUE(png.has_value());
  const auto path = dir_ / "shot.png";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));

  // Settling the drop carries the picture through its reading, preview and upload, so the state
  // can be checked right after without pumping.
  settle(a.app, a.app.update_with(AppMsg::Window{
                    toolkit::Event{toolkit::FileDropped{path.string()}}, toolkit::WindowId{1}}));
  ASSERT_EQ(a.s().pictures.attachments.items.size(), 1u);
  EXPECT_TRUE(a.s().pictures.attachments.items[0].preview.has_value());
  ASSERT_TRUE(std::holds_alternative<AttachmentState::Uploaded>(
      a.s().pictures.attachments.items[0].state.value));

  type_and_send(a, "a picture");
  ASSERT_TRUE(pump([&] { return find(a, "a picture") != nullptr; }));
  // No update runs between this lookup and the last use of the pointer, so it stays valid.
  const Message* m = find(a, "a picture");
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].name, "shot.png");
  EXPECT_EQ(m->attachments[0].mime, "image/png");
  EXPECT_TRUE(a.s().pictures.attachments.items.empty());
}

}  // namespace chat_server_test
}  // namespace
}  // namespace zarnu::app
