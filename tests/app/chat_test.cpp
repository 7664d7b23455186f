// The chat page's handlers driven through `App::update_with`: Enter in the composer,
// pictures that a send waits for, editing and deleting, dropped and pasted files, the
// pictures fetched around the scroll position, history errors and measured rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <platform/fake_credentials.hpp>
#include <platform/image_decode.hpp>

#include "app/app.hpp"
#include "app/tasks.hpp"
#include "config/session_token.hpp"
#include "emoji/emoji.hpp"
#include "net/ws.hpp"
#include "support/app_tasks.hpp"

namespace zarnu::app {
namespace {
namespace chat_test {

using test_tasks::blocking_jobs;

namespace server = net::proto::server;
namespace client = net::proto::client;
using ::testing::ElementsAre;

constexpr UserId ME{1};
constexpr UserId ANNA{2};
constexpr ChannelId GENERAL{20};
// Has to match the "server" value written in SetUp, since the session token is stored under this
// address and the user name.
constexpr std::string_view SERVER = "http://127.0.0.1:1";

// Wraps a server message the way the link delivers it, so that tests can feed it through
// AppMsg::Link without a socket.
net::ws::LinkEvent server_event(net::proto::ServerMsg::Variant msg) {
  return net::ws::LinkEvent{net::ws::LinkEvent::Server{net::proto::ServerMsg{std::move(msg)}}};
}

// Builds a message in GENERAL. Any author other than ME is named "anna", so only ME and ANNA give
// a matching id and name.
Message message(std::int64_t id, UserId author, std::string content,
                std::vector<net::proto::Attachment> attachments = {}) {
  Message m;
  m.id = MessageId{id};
  m.channel_id = GENERAL;
  m.author_id = author;
  m.author = author == ME ? "me" : "anna";
  m.content = std::move(content);
  m.attachments = std::move(attachments);
  return m;
}

// The default size of 1000 bytes is far below the fetch limit, so a test that is not about size
// can leave it out.
net::proto::Attachment picture(std::string id, std::uint32_t w, std::uint32_t h,
                               std::uint64_t size = 1000) {
  return {AttachmentId{std::move(id)}, "p.png", "image/png", size, w, h, std::nullopt};
}

// A real PNG of 2 × 2 pixels with four bytes each, 16 in all, so that code which decodes the bytes
// accepts them.
std::vector<std::uint8_t> png_bytes() {
  platform::image::Picture p{2, 2, std::vector<std::uint8_t>(16, 200)};
  return platform::image::encode(p, platform::image::Format::Png).value();
}

// Runs an App with no server behind it. Link events are made by hand, what the app sends is read
// from the queue, and the results of background tasks are passed in as messages, since the
// returned tasks are not run.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-chat-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": "http://127.0.0.1:1", "username": "me", "last_seen_version": "0.108.0"})";
    // The token is stored before App::create so that the app starts with a session and needs no
    // login. s() relies on that session in every test.
    config::store_session_token(store_, SERVER, "me", platform::Secret("tok-1234567890"));
    Services services;
    services.store = &store_;
    services.now = [] { return Instant{} + std::chrono::hours(1); };
    app_.emplace(App::create(std::move(services)).first);
    // The "ready" lists GENERAL, so it has to arrive before the channel is selected.
    connect();
    app().update_with(AppMsg::ChannelSelected{GENERAL});
  }
  // A new link with its own queue, and its "ready".
  Task connect() {
    // The new queue replaces the fixture's one, so sent() no longer sees messages left unread in
    // the queue of the previous link.
    queue_ = std::make_shared<net::ws::OutgoingQueue>(net::ws::OUTGOING_CAPACITY);
    app().update_with(
        AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
    server::Ready ready;
    ready.me = {ME, "me"};
    ready.channels = {{GENERAL, "general", ChannelKind::Text, 0}};
    ready.users = {{ME, "me"}, {ANNA, "anna"}};
    ready.message_edits = true;
    // The task started by the "ready" is handed back without being run; a test supplies its
    // outcome itself, for example through history().
    return app().update_with(AppMsg::Link{server_event(std::move(ready))});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  App& app() { return *app_; }
  Session& s() { return *app().session(); }

  // Stands in for a finished history fetch of GENERAL. The nullopt marks it as the newest page,
  // not an older one reached by scrolling.
  void history(std::vector<Message> messages) {
    app().update_with(AppMsg::HistoryLoaded{GENERAL, std::nullopt,
                                            net::api::HistoryResponse{std::move(messages), false}});
  }
  // Only tells the app that the link is down. The queue stays in place, so a test can still check
  // that nothing was put into it.
  void go_offline() {
    app().update_with(AppMsg::Link{
        net::ws::LinkEvent{net::ws::LinkEvent::Disconnected{"reset", std::chrono::seconds(2)}}});
  }
  // Every message the client offered to the server since the last call.
  std::vector<net::proto::ClientMsg> sent() {
    // Empties the queue, so a second call returns only what was offered after the first.
    std::vector<net::proto::ClientMsg> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  // Expects that exactly one message was offered and that it is a send. Otherwise it returns an
  // empty MsgSend, so the caller's checks go on instead of throwing from std::get. A message of
  // another kind shows up as empty content in those checks.
  client::MsgSend only_send() {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1 || !std::holds_alternative<client::MsgSend>(all[0].value)) return {};
    return std::get<client::MsgSend>(all[0].value);
  }
  std::filesystem::path file(std::string name, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  // A picture pending in Uploading, as after its read and preview.
  std::uint64_t pending_picture(std::string name) {
    // The next id is read before the pick, because the picked item is given that id. ImageRead
    // then has to name the same id to move the item on to Uploading. The upload task is dropped,
    // so the picture stays there until the test calls uploaded() or reports a failure.
    const auto before = s().pictures.attachments.next_local_id;
    app().update_with(AppMsg::FilesPicked{
        {PickedItem{attachments::PickedImage{std::move(name), png_bytes(), "image/png", {}}}}});
    app().update_with(AppMsg::ImageRead{
        before, attachments::PickedImage{"x.png", png_bytes(), "image/png", std::nullopt}});
    return before;
  }
  // Reports a finished upload: local_id names the item in the composer, id is the one the server
  // would give and a send then carries.
  void uploaded(std::uint64_t local_id, std::string id) {
    app().update_with(AppMsg::ImageUploaded{local_id, picture(std::move(id), 2, 2)});
  }

  std::filesystem::path dir_;
  // The app gets a plain pointer to this store. Declared before app_, it is destroyed after it.
  platform::credentials::FakeStore store_;
  std::optional<App> app_;
  // Shared with the Sender given to the app: the app writes at one end and sent() reads at the
  // other.
  std::shared_ptr<net::ws::OutgoingQueue> queue_;
};

// ---- Enter in the composer ----

TEST_F(ChatTest, EnterSendsWithShortCodesReplacedAndClearsTheComposer) {
  // The outer spaces, the old notice and the open picker are all set beforehand so that the test
  // can see each of them go.
  s().chat.composer = "  hello :thumbsup:  ";
  s().chat.composer_notice = "old";
  s().chat.emoji_picker_open = true;
  app().update_with(AppMsg::ComposerSubmitted{});
  const client::MsgSend m = only_send();
  EXPECT_EQ(m.channel_id, GENERAL);
  EXPECT_EQ(m.content, "hello \U0001F44D");
  EXPECT_TRUE(m.attachments.empty());
  EXPECT_EQ(s().chat.composer, "");
  EXPECT_FALSE(s().chat.composer_notice);
  EXPECT_FALSE(s().chat.emoji_picker_open);
}

TEST_F(ChatTest, EnterWithNothingToSendOrOfflineOrRefused) {
  s().chat.composer = "   ";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(s().chat.composer_notice);

  // The composer still holds only blanks here, so this submit shows that the check for empty text
  // comes before the one for the link.
  go_offline();
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_FALSE(s().chat.composer_notice) << "an empty composer says nothing, also offline";
  s().chat.composer = "kept";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_EQ(s().chat.composer_notice, "Offline: message not sent.");
  EXPECT_EQ(s().chat.composer, "kept");
  // Back online, the notice is gone; the text stays.
  app().update_with(
      AppMsg::Link{net::ws::LinkEvent{net::ws::LinkEvent::Connected{net::ws::Sender(queue_)}}});
  // This reconnect is spelled out instead of calling connect(), so the queue stays the same. Both
  // the connection and its "ready" are delivered before the notice is checked.
  server::Ready ready;
  ready.me = {ME, "me"};
  ready.channels = {{GENERAL, "general", ChannelKind::Text, 0}};
  app().update_with(AppMsg::Link{server_event(std::move(ready))});
  EXPECT_FALSE(s().chat.composer_notice);
  EXPECT_EQ(s().chat.composer, "kept");
}

TEST_F(ChatTest, AFullQueueKeepsTheTextAndSaysWhy) {
  // Nothing reads the queue in this test, so filling it to its capacity makes the composer's own
  // send the one that no longer fits.
  for (std::size_t i = 0; i < net::ws::OUTGOING_CAPACITY; ++i)
    ASSERT_TRUE(queue_->try_send(net::proto::ClientMsg{client::MsgDelete{MessageId{1}}}));
  s().chat.composer = "hi";
  app().update_with(AppMsg::ComposerSubmitted{});
  ASSERT_TRUE(s().chat.composer_notice);
  EXPECT_EQ(*s().chat.composer_notice, "Could not send: send failed because channel is full");
  EXPECT_EQ(s().chat.composer, "hi");
}

// A message counts as posted only once the server echoes it. When the link drops first, the
// channel's fresh history after the reconnect decides: what the server stored (its echo was
// lost with the link) is confirmed and shown once; only what it lacks comes back into the
// box, with a notice. Nothing is lost and nothing is sent twice.
TEST_F(ChatTest, MessagesWhoseEchoWasLostAreCheckedAgainstTheFreshHistory) {
  // Posts through the composer, as a user would. Each post overwrites the box, so text a test
  // wants to keep there has to be set afterwards.
  const auto post = [&](std::string text) {
    s().chat.composer = std::move(text);
    app().update_with(AppMsg::ComposerSubmitted{});
  };
  const auto reconnect = [&] { return connect(); };
  // Message 5 is an "ok" of ours from before the posts. It must not count as the answer to a later
  // "ok", or a lost text would pass for a stored one.
  history({message(5, ME, "ok"), message(6, ANNA, "earlier")});
  post("first");
  post("ok");  // the same text as an earlier message of ours
  post("ok");
  post("third :smile:");
  EXPECT_EQ(sent().size(), 4u);
  // The echo confirms "first", which leaves three texts waiting: "ok", "ok" and the third.
  app().update_with(AppMsg::Link{server_event(server::MsgNew{message(7, ME, "first")})});
  s().chat.composer = "typing";
  go_offline();
  EXPECT_EQ(s().chat.composer, "typing") << "the history decides, not the drop";
  EXPECT_FALSE(s().chat.composer_notice);
  // The server stored one "ok" and the third (as sent, with its emoji) before the link
  // dropped; the second "ok" it never got. The fresh history is asked for at the "ready".
  const Task after_ready = reconnect();
  EXPECT_EQ(s().chat.composer, "typing");
  // Messages 5, 6 and 7 were known before the drop, so only 8 and 9 can confirm anything. Message
  // 8 accounts for one "ok" and 9 for the third text, compared in its sent form with the emoji.
  // One "ok" is left over.
  history({message(5, ME, "ok"), message(6, ANNA, "earlier"), message(7, ME, "first"),
           message(8, ME, "ok"), message(9, ME, emoji::replace_shortcodes("third :smile:"))});
  // The returned text goes ahead of what is being typed, on a line of its own, so neither
  // overwrites the other.
  EXPECT_EQ(s().chat.composer, "ok\ntyping");
  EXPECT_EQ(s().chat.composer_notice,
            "The connection dropped before the server confirmed your message; its text is "
            "back in the box.");
  const ChannelStore* store = s().directory.channel_store(GENERAL);
  ASSERT_NE(store, nullptr);
  // The two are messages 5 and 8. The "ok" that the server never stored is in the box and not in
  // the list.
  EXPECT_EQ(std::ranges::count(store->messages, std::string("ok"), &Message::content), 2)
      << "each stored message once";
  EXPECT_TRUE(sent().empty()) << "nothing resent by itself";

  // Nothing waits any more: the next drop and history give nothing back twice.
  s().chat.composer.clear();
  go_offline();
  reconnect();
  // An empty history would return every text still waiting, so an empty box proves that the
  // earlier round left none.
  history({});
  EXPECT_EQ(s().chat.composer, "");

  // A history that cannot be fetched gives every unheard text back.
  post("lost?");
  go_offline();
  reconnect();
  app().update_with(
      AppMsg::HistoryLoaded{GENERAL, std::nullopt, std::unexpected(std::string("timed out"))});
  EXPECT_EQ(s().chat.composer, "lost?");

  // So does logging out while the link is down.
  s().chat.composer.clear();
  reconnect();
  post("bye");
  go_offline();
  // Logging out ends the session and with it the wait for a history, so the unheard text moves to
  // the app's kept_draft.
  app().update_with(AppMsg::LogOut{});
  EXPECT_EQ(app().kept_draft ? app().kept_draft->text : "", "bye");
}

TEST_F(ChatTest, AConnectionThatStoppedReadingIsNamedAsGone) {
  // No Disconnected event is delivered, so the app still takes itself to be online. The failure
  // comes from the queue itself, which is why the notice differs from the offline one.
  queue_->close_receiving();
  s().chat.composer = "hi";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_EQ(s().chat.composer_notice, "Could not send: send failed because receiver is gone");
  EXPECT_EQ(s().chat.composer, "hi");
}

// ---- pictures a send waits for ----

TEST_F(ChatTest, ASendWaitsForTheUploadsAndCarriesTheIdsInTheOrderAdded) {
  const auto first = pending_picture("a.png");
  const auto second = pending_picture("b.png");
  s().chat.composer = "look";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(s().pictures.attachments.send_when_ready);

  // The uploads finish in the reverse order, B before A. The ids must still go out as A, B, the
  // order in which the pictures were added.
  uploaded(second, "B");
  EXPECT_TRUE(sent().empty());
  // The last upload to finish releases the waiting send by itself, without another Enter.
  uploaded(first, "A");
  const client::MsgSend m = only_send();
  EXPECT_EQ(m.content, "look");
  EXPECT_THAT(m.attachments, ElementsAre(AttachmentId{"A"}, AttachmentId{"B"}));
  EXPECT_TRUE(s().pictures.attachments.items.empty());
}

TEST_F(ChatTest, RemovingTheOnlyWaitingPictureSendsTheTextAlone) {
  const auto id = pending_picture("a.png");
  s().chat.composer = "text";
  app().update_with(AppMsg::ComposerSubmitted{});
  // Removing a picture has to check the waiting send as well. No upload result will come for it
  // any more, so the text would otherwise wait forever.
  app().update_with(AppMsg::AttachmentRemoved{id});
  const client::MsgSend m = only_send();
  EXPECT_EQ(m.content, "text");
  EXPECT_TRUE(m.attachments.empty());
}

TEST_F(ChatTest, AFailedPictureEndsTheWaitAndNothingGoesOutUntilEnterAgain) {
  const auto bad = pending_picture("a.png");
  const auto good = pending_picture("b.png");
  s().chat.composer = "text";
  app().update_with(AppMsg::ComposerSubmitted{});
  // One failure cancels the waiting send at once, although the other picture is still uploading.
  app().update_with(AppMsg::ImageUploaded{bad, std::unexpected(std::string("too big"))});
  EXPECT_FALSE(s().pictures.attachments.send_when_ready);
  // The text is the upload's own reason followed by the advice to remove the picture.
  EXPECT_EQ(attachment_failure_text(s().pictures.attachments.items), "too big Remove it to send.");
  app().update_with(AppMsg::AttachmentRemoved{bad});
  // Now every picture left is uploaded, yet nothing goes out: the wait was ended by the failure,
  // and only a new Enter starts a send.
  uploaded(good, "G");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(s().chat.composer, "text");

  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_THAT(only_send().attachments, ElementsAre(AttachmentId{"G"}));
}

TEST_F(ChatTest, AReadResultForARemovedPictureStartsNoUpload) {
  app().update_with(AppMsg::FilesPicked{
      {PickedItem{attachments::PickedImage{"a.png", png_bytes(), "image/png", {}}}}});
  const std::uint64_t id = s().pictures.attachments.items.at(0).local_id;
  // The removal comes between the pick and its read result, as when a user removes a picture while
  // its file is still being read.
  app().update_with(AppMsg::AttachmentRemoved{id});
  const Task t = app().update_with(
      AppMsg::ImageRead{id, attachments::PickedImage{"a.png", png_bytes(), "image/png", {}}});
  // An upload would show up as a blocking job, so zero means that the late result was dropped.
  EXPECT_EQ(blocking_jobs(t), 0u);
}

// ---- dropped and pasted files ----

TEST_F(ChatTest, DroppedFiles) {
  auto drop = [&](const std::filesystem::path& p) {
    return app().update_with(
        AppMsg::Window{toolkit::Event{toolkit::FileDropped{p.string()}}, toolkit::WindowId{1}});
  };
  // Set by hand so that the drop has something to reset, even when the file is then refused.
  s().chat.file_hovering = true;
  drop(file("notes.txt", {'x'}));
  EXPECT_FALSE(s().chat.file_hovering);
  EXPECT_EQ(s().chat.composer_notice,
            "notes.txt is not an image: only PNG, JPEG, GIF and WebP can be attached.");

  const auto png = png_bytes();
  // Each accepted file starts one blocking job. The refused notes.txt took no place, so all ten
  // still fit.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(blocking_jobs(drop(file("p" + std::to_string(i) + ".png", png))), 1u);
  // The limit is checked before any work starts: the eleventh file gives a notice but no job and
  // no item.
  EXPECT_EQ(blocking_jobs(drop(file("eleventh.png", png))), 0u);
  EXPECT_EQ(s().chat.composer_notice, "A message can carry at most 10 images.");
  ASSERT_EQ(s().pictures.attachments.items.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(s().pictures.attachments.items[i].name, "p" + std::to_string(i) + ".png");
}

TEST_F(ChatTest, PastedItemsStopAtTenAndAnUnreadablePasteFails) {
  // An item holding a string is a paste that could not be read. It comes first to show that a
  // failed item takes one of the ten places.
  std::vector<PickedItem> items{PickedItem{std::string("Cannot convert the pasted image: bad.")}};
  for (int i = 0; i < 12; ++i)
    items.push_back({attachments::PickedImage{"p.png", png_bytes(), "image/png", {}}});
  const Task t = app().update_with(AppMsg::FilesPicked{std::move(items)});
  // The failed item and nine pictures fill the ten places, 1 + 9 = 10. Only the nine start a job,
  // and the last three of the twelve pictures are left out.
  EXPECT_EQ(blocking_jobs(t), 9u);
  ASSERT_EQ(s().pictures.attachments.items.size(), 10u);
  // An unreadable paste brings only its error text and no file name, so the item gets this general
  // name.
  EXPECT_EQ(s().pictures.attachments.items[0].name, "pasted image");
  EXPECT_EQ(s().pictures.attachments.items[0].state.failed()->reason,
            "Cannot convert the pasted image: bad.");
  EXPECT_EQ(s().chat.composer_notice, "A message can carry at most 10 images.");
}

TEST(ClipboardPictures, FilesThenPngThenBitmap) {
  // This test does not use the fixture, so it makes its own directory and removes it at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zarnu-clip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto png = png_bytes();
  auto write = [&](std::string name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return (dir / name).string();
  };
  const std::string text = write("notes.txt", {'x'});
  // The capital extension checks that file names are matched without regard to case.
  const std::string shout = write("SHOUT.PNG", png);
  // Turns each item into its name, or into "error: " and the reason, so one list comparison covers
  // both kinds.
  auto names = [](const std::vector<PickedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
      out.push_back(std::holds_alternative<attachments::PickedImage>(i.value)
                        ? std::get<attachments::PickedImage>(i.value).name
                        : "error: " + std::get<std::string>(i.value));
    return out;
  };
  const toolkit::EncodedImage clip_png{"png", png};
  const auto bmp = platform::image::encode({2, 2, std::vector<std::uint8_t>(16, 9)},
                                           platform::image::Format::Bmp);
  ASSERT_TRUE(bmp.has_value());

  // A picture file wins over the bitmap on the clipboard, and the text file next to it is skipped
  // without an error item.
  EXPECT_THAT(names(read_clipboard_pictures({text, shout}, clip_png)), ElementsAre("SHOUT.PNG"));
  // With no picture among the files, the clipboard's bitmap is used instead.
  EXPECT_THAT(names(read_clipboard_pictures({text}, clip_png)), ElementsAre("pasted.png"));
  // A BMP is not one of the types that can be attached, so it comes back under a PNG name.
  EXPECT_THAT(names(read_clipboard_pictures({}, toolkit::EncodedImage{"bmp", *bmp})),
              ElementsAre("pasted.png"));
  // A text file alone yields an empty list, not an error, so such a paste adds nothing to the
  // attachments.
  EXPECT_TRUE(read_clipboard_pictures({text}, std::nullopt).empty());
  std::filesystem::remove_all(dir);
}

// ---- editing and deleting ----

TEST_F(ChatTest, EditingOwnMessages) {
  history({message(5, ANNA, "theirs"), message(6, ME, "mine"),
           message(7, ME, "with picture", {picture("P", 2, 2)})});
  // Starting an edit sets this text aside and puts the message into the box. Leaving the edit has
  // to bring it back.
  s().chat.composer = "draft";
  app().update_with(AppMsg::EditMessage{MessageId{5}});
  EXPECT_FALSE(s().chat.edit) << "someone else's message";

  app().update_with(AppMsg::EditMessage{MessageId{6}});
  ASSERT_TRUE(s().chat.edit);
  EXPECT_EQ(s().chat.composer, "mine");
  // Both ends are trimmed before the comparison, so this equals "mine" and no edit is sent.
  s().chat.composer = "  mine \n";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_FALSE(s().chat.edit) << "only white space changed";
  EXPECT_EQ(s().chat.composer, "draft");
  EXPECT_TRUE(sent().empty());

  app().update_with(AppMsg::EditMessage{MessageId{6}});
  // An empty text on a message without pictures would leave nothing of it, so the submit asks
  // about deleting instead of sending an edit.
  s().chat.composer = "";
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_EQ(s().chat.delete_pending, MessageId{6});
  EXPECT_TRUE(s().chat.edit) << "asking to delete keeps the edit";

  s().chat.composer = " better ";
  app().update_with(AppMsg::ComposerSubmitted{});
  // Exactly one message also shows that the empty submit before it sent nothing.
  auto all = sent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<client::MsgEdit>(all[0].value), (client::MsgEdit{MessageId{6}, "better"}));
  EXPECT_EQ(s().chat.composer, "draft");

  app().update_with(AppMsg::EditMessage{MessageId{7}});
  s().chat.composer = "";
  app().update_with(AppMsg::ComposerSubmitted{});
  // Message 6 may still be pending from the question above, so the check is only that 7 was not
  // put in its place.
  EXPECT_FALSE(s().chat.delete_pending.has_value() && *s().chat.delete_pending == MessageId{7})
      << "a message with pictures keeps them with an empty text";
  EXPECT_EQ(std::get<client::MsgEdit>(sent().at(0).value).content, "");

  // No echo of the edit was delivered, so the message is still in the store and can be opened
  // again.
  app().update_with(AppMsg::EditMessage{MessageId{6}});
  s().chat.composer = "offline change";
  go_offline();
  app().update_with(AppMsg::ComposerSubmitted{});
  EXPECT_EQ(s().chat.composer_notice, "Offline: edit not saved.");
  EXPECT_TRUE(s().chat.edit);
  EXPECT_EQ(s().chat.composer, "offline change");
}

TEST_F(ChatTest, DeletingTheEditedMessageRestoresTheDraftAlsoOffline) {
  history({message(6, ME, "mine")});
  // The online round has to come first, because nothing reconnects after go_offline(). Message 6
  // is still there for the second round, since the server's word that it was deleted never arrives
  // in this test.
  for (bool online : {true, false}) {
    s().chat.composer = "draft";
    app().update_with(AppMsg::EditMessage{MessageId{6}});
    if (!online) go_offline();
    // The edit ends as soon as the deletion is confirmed, before any answer from the server, and
    // also when the request cannot be sent.
    app().update_with(AppMsg::ConfirmDelete{MessageId{6}});
    EXPECT_FALSE(s().chat.edit);
    EXPECT_EQ(s().chat.composer, "draft");
    if (online) {
      auto all = sent();
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(std::get<client::MsgDelete>(all[0].value).id, MessageId{6});
    } else {
      EXPECT_EQ(s().chat.composer_notice, "Offline: not deleted.");
    }
  }
}

// ---- media around the scroll position ----

TEST_F(ChatTest, PicturesTooLargeAreNeverFetched) {
  // 65,536 × 65,536 is 2^32: a 32-bit product would read 0.
  history({message(
      1, ANNA, "",
      {picture("ok", 800, 600), picture("pixels", 65536, 65536), picture("wide", 4001, 4000),
       picture("bytes", 10, 10, 8388609), picture("edge", 4000, 4000, 8388608)})});
  // Two of the five are accepted. "edge" has 4000 × 4000 = 16,000,000 pixels and 8,388,608 bytes,
  // both exactly at the limit. "wide" has 4001 × 4000 = 16,004,000 pixels and "bytes" is one byte
  // over, so both are left out, as is "pixels".
  EXPECT_EQ(s().pictures.image_cache.size(), 2u);
  EXPECT_NE(s().pictures.image_cache.get("ok"), nullptr);
  EXPECT_NE(s().pictures.image_cache.get("edge"), nullptr);
}

TEST_F(ChatTest, HistoryErrorsAndMeasuredRows) {
  app().update_with(AppMsg::HistoryLoaded{GENERAL, std::nullopt,
                                          std::unexpected(std::string("cannot reach server: x"))});
  EXPECT_EQ(s().chat.composer_notice, "Could not load history: cannot reach server: x");
  // The flag has to be cleared on failure too, or the channel would count as still loading and
  // block a later fetch.
  EXPECT_FALSE(s().directory.channel_store(GENERAL)->fetching);

  // A height that is not a number, negative or infinite would spoil every sum of row heights it
  // entered, so it is not stored.
  for (float h : {std::nanf(""), -1.0f, INFINITY})
    app().update_with(AppMsg::RowMeasured{MessageId{3}, h});
  EXPECT_FALSE(s().chat.row_heights.contains(MessageId{3}));
  // Zero is a valid height and has to be kept: the limit is below zero, not at it.
  app().update_with(AppMsg::RowMeasured{MessageId{3}, 0.0f});
  EXPECT_EQ(s().chat.row_heights.at(MessageId{3}), 0.0f);
}

}  // namespace chat_test
}  // namespace
}  // namespace zarnu::app
