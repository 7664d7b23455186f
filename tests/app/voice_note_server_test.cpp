// A voice message across the loopback server: one window records it (the engine scripted,
// the file a real Ogg Opus tone), uploads it and sends it to the open channel; the other
// sees it with its length, fetches it, plays it with the same bytes and draws its waveform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <platform/fake_credentials.hpp>

#include "app/app.hpp"
#include "app/scripted_engine.hpp"
#include "audio/ogg.hpp"
#include "audio/opus.hpp"
#include "net/ws.hpp"
#include "support/app_tasks.hpp"
#include "support/fake_server.hpp"

namespace zarnu::app {
namespace {
namespace voice_note_server_test {

using namespace std::chrono_literals;
using test_tasks::settle;
using test_voice::of_kind;
using test_voice::ScriptedEngine;
namespace c = voice::commands::cmd;
namespace e = voice::commands::event;

// One window with its own link and scripted engine. The link is optional because it can only be
// built after login, from the session's address and token. s() dereferences the session, so it may
// be called only once login has succeeded.
struct Client {
  App app;
  std::optional<net::ws::LinkStream> link;
  ScriptedEngine engine;
  Session& s() { return *app.session(); }
};

// 1.5 s of a 440 Hz tone as a voice message: 150 packets of 10 ms.
std::vector<std::uint8_t> tone_message() {
  auto encoder = audio::opus::Encoder::voice_note(32000);
  EXPECT_TRUE(encoder.has_value());
  audio::ogg::Writer writer(7, 312);
  std::array<float, 480> frame{};
  std::array<std::uint8_t, 512> packet{};
  for (int p = 0; p < 150; ++p) {
    // The sample index runs on across packets: packet 1 begins at sample 480. Starting each packet
    // at 0 would put a jump in the tone every 10 ms.
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(p * 480 + int(i)) / 48000.0f);
    // The encoder returns how many of the 512 bytes it filled, and only those go to the writer.
    // The 480 is the packet's length in samples, 10 ms at 48000 Hz.
    const auto n = encoder->encode(frame, packet);
    EXPECT_TRUE(n.has_value());
    writer.write_packet(std::span<const std::uint8_t>(packet.data(), *n), 480);
  }
  return std::move(writer).finish();
}

// The server is real but local, and the network runs only while pump() or TearDown() drives io_.
// Without pump() neither window receives anything.
class VoiceNoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory unique, so tests running in parallel do not
    // share a configuration. A leftover with the same name is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("zarnu-voice-note-server-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "zarnu");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // log_in() types only a password, so server address and user name must come from this file,
    // written before an App is created. The temporary stream closes at the end of the statement,
    // which puts the whole text on disk.
    std::ofstream(dir_ / "zarnu" / "config.json")
        << R"({"server": ")" << server_.base_url()
        << R"(", "username": "demo", "last_seen_version": "0.108.0"})";
  }
  void TearDown() override {
    // The links are closed first, then io_ runs a little longer so that their pending handlers can
    // finish while the clients and the server still exist.
    for (auto& c : clients_) c->link.reset();
    io_.run_for(300ms);
    std::filesystem::remove_all(dir_);
  }

  // The order matters: login must have settled before the session exists, and the link needs that
  // session's address and token. The returned reference stays valid when a second client is added,
  // because the vector holds pointers and growing it does not move the clients.
  Client& log_in() {
    Services services;
    services.store = &store_;
    services.now = [] { return std::chrono::steady_clock::now(); };
    auto c = std::make_unique<Client>(Client{App::create(std::move(services)).first, {}, {}});
    c->app.update_with(AppMsg::LoginPasswordEdited{{"demo"}});
    settle(c->app, c->app.update_with(AppMsg::LoginSubmitted{}));
    EXPECT_NE(c->app.session(), nullptr);
    c->app.update_with(c->engine.ready());
    c->link.emplace(io_.get_executor(), c->s().server_url, c->s().token);
    clients_.push_back(std::move(c));
    Client& added = *clients_.back();
    // Waits for a current channel too, since a recording belongs to the channel open at its start
    // and voice_message_in() dereferences it.
    EXPECT_TRUE(pump([&] { return added.s().link_up() && added.s().directory.current_channel; }));
    return added;
  }

  // Runs the network in slices of up to 20 ms and gives each client its waiting link events,
  // settling the jobs they cause. All clients are served in each round, so a message can leave one
  // window and reach the other in the same call. Returns false when `done` has not come true
  // within 10 s.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(20ms);
      for (auto& c : clients_)
        while (auto event = c->link->try_next())
          settle(c->app, c->app.update_with(AppMsg::Link{std::move(*event)}));
    }
    return true;
  }

  // The pointer leads into the channel's message list, so it is good only until the next update of
  // that client.
  static const net::proto::Attachment* voice_message_in(Client& c) {
    const ChannelStore* store = c.s().directory.channel_store(*c.s().directory.current_channel);
    if (store == nullptr) return nullptr;
    for (const Message& m : store->messages)
      for (const auto& a : m.attachments)
        if (a.mime == "audio/ogg") return &a;
    return nullptr;
  }

  net::testing::FakeServer server_;
  std::filesystem::path dir_;
  platform::credentials::FakeStore store_;
  boost::asio::io_context io_;
  // Declared last and so destroyed first: the clients use io_, store_ and the server, which must
  // outlive them.
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(VoiceNoteServerTest, AVoiceMessageGoesAcrossAndPlays) {
  Client& a = log_in();
  Client& b = log_in();
  ASSERT_TRUE(a.s().accepts_voice_messages());
  const std::vector<std::uint8_t> ogg = tone_message();

  settle(a.app, a.app.update_with(AppMsg::RecordStart{}));
  settle(a.app, a.app.update_with(AppMsg::RecordSend{}));
  ASSERT_EQ(of_kind<c::VoiceNote>(a.engine.sender->take()).size(), 2u);
  // The scripted engine records nothing, so its result is handed over here. Settling runs the
  // upload and returns its answer to the app, which then queues the chat message for the link;
  // pump() below carries it.
  settle(a.app, a.app.update_with(ScriptedEngine::event(e::VoiceNoteDone{
                    voice::commands::VoiceNoteRecording{ogg, {40, 250, 90}, 1500}})));
  EXPECT_FALSE(a.s().voice_note.voice_notes.notice.has_value())
      << *a.s().voice_note.voice_notes.notice;

  // The sender is waited for as well: its own list shows the message only after the server has
  // sent it back.
  ASSERT_TRUE(
      pump([&] { return voice_message_in(b) != nullptr && voice_message_in(a) != nullptr; }));
  // A copy, because the later updates of b could move or replace the stored message.
  const net::proto::Attachment att = *voice_message_in(b);
  EXPECT_EQ(att.name, "voice-message.ogg");
  EXPECT_EQ(att.duration_ms, 1500u);
  // The sender sees the waveform it recorded at once.
  ASSERT_NE(a.s().voice_note.voice_notes.waveform_of(att.id), nullptr);
  EXPECT_EQ(*a.s().voice_note.voice_notes.waveform_of(att.id),
            (std::vector<std::uint8_t>{40, 250, 90}));

  // Settling covers the whole chain: the fetch, the play command once the bytes are there, and the
  // decoding of the waveform.
  settle(b.app, b.app.update_with(AppMsg::VoiceMessagePlay{att.id, *att.duration_ms}));
  const auto plays = of_kind<c::PlayVoiceMessage>(b.engine.sender->take());
  ASSERT_EQ(plays.size(), 1u);
  ASSERT_NE(plays[0].clip, nullptr);
  EXPECT_EQ(*plays[0].clip, ogg);
  EXPECT_EQ(plays[0].start_ms, 0u);
  EXPECT_TRUE(b.s().voice_note.voice_notes.ticking());
  // Its waveform was decoded from the downloaded bytes: a steady tone, loud throughout.
  const auto* levels = b.s().voice_note.voice_notes.waveform_of(att.id);
  ASSERT_NE(levels, nullptr);
  ASSERT_FALSE(levels->empty());
  // The middle is checked because a steady tone is loud there as well as elsewhere. The levels
  // cannot be the sender's {40, 250, 90}, which were never part of the upload.
  EXPECT_GT((*levels)[levels->size() / 2], 150);

  settle(b.app, b.app.update_with(
                    ScriptedEngine::event(e::VoiceMessageEnded{att.id.value, std::nullopt})));
  EXPECT_FALSE(b.s().voice_note.voice_notes.ticking());
}

}  // namespace voice_note_server_test
}  // namespace
}  // namespace zarnu::app
