// The connection object over a driver stand-in: the API's failure texts, what each
// operation posts to the driver, close within its wait (also from inside the handler),
// close on drop, and the transceiver, sender and data-channel handles it gives out.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "pc_core_pair.hpp"
#include "test_support.hpp"

namespace peerlink::peer_connection {
namespace {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using media_stream::track_local::TrackRecord;
using media_stream::track_local::static_rtp::TrackLocalStaticRTP;
using rtp_transceiver::RtpTransceiver;
using rtp_transceiver::RtpTransceiverDirection;

// What a stand-in driver saw and how it went.
struct DriverLog {
  std::mutex mutex;
  std::vector<std::string> messages;  // debug texts
  bool ended_normally = false;
  bool frame_gone = false;

  void push(std::string text) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return messages;
  }
  bool saw(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::ranges::find(messages, text) != messages.end();
  }
};

enum class Mode {
  NoReport,     // ends before reporting
  EndAtStart,   // reports, then ends
  EndOnClose,   // reports, runs until Close
  NeverEnds,    // reports, reads on after Close, until aborted
  HandlerClose  // like EndOnClose; a WriteNotify makes it call the handler
};

// Marks the frame's end whether the task finished or was aborted.
struct FrameGuard {
  std::shared_ptr<DriverLog> log;
  ~FrameGuard() {
    std::lock_guard lock(log->mutex);
    log->frame_gone = true;
  }
};

DriverLauncher stand_in(std::shared_ptr<DriverLog> log, Mode mode) {
  return [log, mode](std::shared_ptr<PeerConnectionShared> shared, pm::Receiver<DriverMessage> rx,
                     driver::DriverSettings settings) -> runtime::Future {
    return [](std::shared_ptr<DriverLog> log, Mode mode, std::weak_ptr<PeerConnectionShared> weak,
              pm::Receiver<DriverMessage> rx, driver::DriverSettings settings) -> runtime::Future {
      FrameGuard guard{log};
      if (mode == Mode::NoReport) co_return;
      if (mode == Mode::EndAtStart) {
        // The queue closes before the report, so the connection's first post already finds
        // the driver gone, however the runtime's threads are scheduled.
        { auto closed = std::move(rx); }
        (void)settings.start_report->try_send(driver::StartReport{});
        log->ended_normally = true;
        co_return;
      }
      (void)settings.start_report->try_send(driver::StartReport{});
      bool handler_called = false;
      for (;;) {
        auto m = co_await rx.recv();
        if (!m) break;
        log->push(debug_text(*m));
        if (mode == Mode::HandlerClose && !handler_called &&
            std::holds_alternative<driver_message::WriteNotify>(*m)) {
          handler_called = true;
          if (auto shared = weak.lock()) {
            auto handler = shared->event_handler;
            shared.reset();
            co_await handler->on_connection_state_change(RTCPeerConnectionState::Connected);
          }
        }
        if (mode != Mode::NeverEnds && std::holds_alternative<driver_message::Close>(*m)) break;
      }
      std::lock_guard lock(log->mutex);
      log->ended_normally = true;
    }(log, mode, shared, std::move(rx), std::move(settings));
  };
}

PeerConnectionBuilder builder(std::shared_ptr<PeerConnectionEventHandler> handler =
                                  std::make_shared<PeerConnectionEventHandler>()) {
  MediaEngine engine;
  EXPECT_TRUE(engine.register_codec(test::opus()));
  Settings settings;
  settings.ice_restart_detection = 1;
  return PeerConnectionBuilder{}
      .with_codecs(std::move(engine))
      .with_settings(settings)
      .with_runtime(std::make_shared<runtime::defaults::DefaultRuntime>())
      .with_event_handler(std::move(handler));
}

TrackRecord pc_mic(std::string id = "mic-for-7") {
  TrackRecord r;
  r.stream_id = "zarnu";
  r.id = std::move(id);
  r.label = "microphone";
  r.encodings = {{"", 1111, test::opus().capability}};
  return r;
}

awaitable<std::shared_ptr<PeerConnection>> connect(std::shared_ptr<DriverLog> log, Mode mode,
                                                   PeerConnectionBuilder b = builder()) {
  auto pc = co_await build_with(std::move(b), stand_in(log, mode));
  EXPECT_TRUE(pc) << (pc ? "" : pc.error().message());
  co_return pc ? *pc : nullptr;
}

template <class R>
std::string failure(const R& r) {
  return r ? "(succeeded)" : r.error().message();
}

// The failure text of an awaited operation, by case (awaited first: g++ 12 mishandles a
// string literal argument next to a co_await).
#define NOTE(name, op)                         \
  {                                            \
    auto result_ = co_await op;                \
    std::string name_ = name;                  \
    got.emplace_back(name_, failure(result_)); \
  }

TEST(PcPeerConnection, FailureTexts) {
  auto rt = runtime::testing::make_runtime(2);
  std::vector<std::pair<std::string, std::string>> got;  // case, text
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto log = std::make_shared<DriverLog>();
    PeerConnectionBuilder no_handler = builder();
    no_handler.event_handler = nullptr;
    NOTE("no handler", build_with(std::move(no_handler), stand_in(log, Mode::EndOnClose)));
    NOTE("no driver", build_with(builder(), nullptr));
    NOTE("driver ends first", build_with(builder(), stand_in(log, Mode::NoReport)));

    auto track = TrackLocalStaticRTP::create(pc_mic());
    NOTE("unbound track", track->write_rtp(test::opus_packet(1111, 1)));

    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    auto answer = co_await pc->create_offer();
    CO_ASSERT_TRUE(answer);
    answer->sdp_type = RTCSdpType::Answer;
    NOTE("answer in stable", pc->set_remote_description(*answer));
    NOTE("no such section", RtpTransceiver::create(pc->shared(), 99)->mid());

    auto sender = co_await pc->add_track(track);
    CO_ASSERT_TRUE(sender);
    auto transceivers = co_await pc->get_transceivers();
    CO_ASSERT_EQ(transceivers.size(), 1u);
    CO_ASSERT_TRUE(co_await transceivers[0]->set_direction(RtpTransceiverDirection::Recvonly));
    NOTE("sender of a receiving section", (*sender)->get_parameters());
    CO_ASSERT_TRUE(co_await transceivers[0]->set_direction(RtpTransceiverDirection::Sendrecv));
    EXPECT_TRUE(co_await (*sender)->get_parameters());
    std::vector<RtpCodecParameters> pcmu(1);
    pcmu[0].capability.mime_type = "audio/PCMU";
    pcmu[0].capability.clock_rate = 8000;
    pcmu[0].capability.channels = 1;
    NOTE("unsupported codec", transceivers[0]->set_codec_preferences(pcmu));
    auto cam = pc_mic("cam");
    cam.kind = media_stream::track_local::MediaKind::Video;
    auto video = TrackLocalStaticRTP::create(cam);
    NOTE("replace with another kind", (*sender)->replace_track(video));

    CO_ASSERT_TRUE(co_await pc->close());
    pc.reset();
    // The handles of a dropped connection.
    NOTE("sender of a dropped connection", (*sender)->get_parameters());
    NOTE("transceiver of a dropped connection", transceivers[0]->direction());
    EXPECT_EQ((*sender)->id().index, 0u);  // the getters still answer
    EXPECT_EQ((*sender)->track(), track);
  });
  const std::vector<std::pair<std::string, std::string>> want = {
      {"no handler", "no event handler found"},
      {"no driver", "peer connection driver stopped before initialization"},
      {"driver ends first", "peer connection driver stopped before initialization"},
      {"unbound track", "track is not binding yet"},
      {"answer in stable", "invalid proposed signaling state transition"},
      {"no such section", "RTPTransceiver not existed"},
      {"sender of a receiving section", "RTPSender not existed"},
      {"unsupported codec", "unsupported codec type by this transceiver"},
      {"replace with another kind", "new track must be of the same kind as previous"},
      {"sender of a dropped connection", "connection closed"},
      {"transceiver of a dropped connection", "connection closed"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_NE(got[i].second.find(want[i].second), std::string::npos)
        << got[i].first << ": " << got[i].second;
  }
}

TEST(PcPeerConnection, CloseAbortsADriverThatDoesNotEndAfterItsWait) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  std::chrono::steady_clock::duration took{};
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::NeverEnds);
    CO_ASSERT_TRUE(pc);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await pc->close());
    took = std::chrono::steady_clock::now() - start;
    // A second close finds nothing left to stop.
    EXPECT_TRUE(co_await pc->close());
  });
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(log->saw("Close"));
  EXPECT_TRUE(runtime::testing::eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->frame_gone;
  }));
  EXPECT_FALSE(log->ended_normally);  // aborted
}

TEST(PcPeerConnection, CloseWaitsForADriverThatEnds) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    EXPECT_TRUE(co_await pc->close());
    // Close returned after the driver ended (its done channel closed), not at the wait.
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->ended_normally);
  });
}

// Closes its connection from inside the driver's notification.
class ClosingHandler final : public PeerConnectionEventHandler {
 public:
  std::shared_ptr<PeerConnection> pc;
  bool closed = false;
  awaitable<void> on_connection_state_change(RTCPeerConnectionState) override {
    auto connection = std::move(pc);
    closed = connection && (co_await connection->close()).has_value();
  }
};

TEST(PcPeerConnection, CloseFromTheHandlerDoesNotWaitForItsOwnDriver) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  auto handler = std::make_shared<ClosingHandler>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    handler->pc = co_await connect(log, Mode::HandlerClose, builder(handler));
    CO_ASSERT_TRUE(handler->pc);
    DriverMessage poke = driver_message::WriteNotify{};
    CO_ASSERT_TRUE(handler->pc->shared()->driver_sender.try_send(std::move(poke)));
  });
  // Had close waited for the driver it runs in, the wait would have aborted it (and the
  // handler with it); instead the driver read the Close and ended by itself.
  EXPECT_TRUE(runtime::testing::eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->ended_normally;
  }));
  EXPECT_TRUE(handler->closed);
  EXPECT_TRUE(log->saw("Close"));
}

TEST(PcPeerConnection, PostsToTheDriverAndDropCloses) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    auto track = TrackLocalStaticRTP::create(pc_mic());
    auto sender = co_await pc->add_track(track);
    CO_ASSERT_TRUE(sender);
    // The adopted track posts its writes for its sender; it reads the sender's RTCP queue.
    CO_ASSERT_TRUE(co_await track->write_rtp(test::opus_packet(1111, 5)));
    {
      auto map = co_await pc->shared()->local_track_queues.lock();
      EXPECT_TRUE(map->contains("mic-for-7"));
    }
    auto offer = co_await pc->create_offer();
    CO_ASSERT_TRUE(offer);
    EXPECT_NE(offer->sdp.find("a=msid:zarnu mic-for-7"), std::string::npos);
    CO_ASSERT_TRUE(co_await pc->set_local_description(*offer));
    EXPECT_EQ(co_await pc->can_trickle_ice_candidates(), 2);
    EXPECT_EQ(pc->shared()->ice_restart_pending.load(), 0);
    CO_ASSERT_TRUE(co_await pc->restart_ice());
    EXPECT_EQ(pc->shared()->ice_restart_pending.load(), 1);
    auto config = co_await pc->get_configuration();
    config.ice_servers.push_back({{"stun:stun.example.org:3478"}, "", ""});
    CO_ASSERT_TRUE(co_await pc->set_configuration(config));
    EXPECT_EQ((co_await pc->get_configuration()).ice_servers.size(), 1u);

    // The transceiver objects are made once per section.
    auto first = co_await pc->get_transceivers();
    auto again = co_await pc->get_transceivers();
    CO_ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], again[0]);
    EXPECT_EQ((co_await pc->get_senders()).size(), 1u);
    EXPECT_TRUE((co_await pc->get_receivers()).empty());

    // Removing the track unbinds it and ends its RTCP queue.
    CO_ASSERT_TRUE(co_await pc->remove_track(*sender));
    EXPECT_FALSE(co_await track->write_rtp(test::opus_packet(1111, 6)));
    EXPECT_FALSE(co_await track->read_rtcp());
    {
      auto map = co_await pc->shared()->local_track_queues.lock();
      EXPECT_FALSE(map->contains("mic-for-7"));
    }
    // A sending transceiver by kind gets a local track of its own.
    auto by_kind = co_await pc->add_transceiver_from_kind(CodecKind::Audio);
    CO_ASSERT_TRUE(by_kind);
    auto own = co_await (*by_kind)->sender();
    CO_ASSERT_TRUE(own && *own);
    auto own_record = co_await (*own)->track()->snapshot();
    CO_ASSERT_EQ(own_record.ssrcs().size(), 1u);
    auto own_packet = test::opus_packet(own_record.ssrcs()[0], 1);
    EXPECT_TRUE(co_await (*own)->track()->write_rtp(std::move(own_packet)));
    // Dropping the connection closes it.
  });
  EXPECT_TRUE(runtime::testing::eventually([&] {
    std::lock_guard lock(log->mutex);
    return log->ended_normally;
  }));
  const auto seen = log->seen();
  auto has_prefix = [&](std::string_view prefix) {
    return std::ranges::any_of(seen, [&](const std::string& s) { return s.starts_with(prefix); });
  };
  EXPECT_TRUE(has_prefix("SenderRtp(RTCRtpSenderId(0)"));
  EXPECT_TRUE(has_prefix("IceGathering"));
  EXPECT_TRUE(has_prefix("UpdateIceConfiguration { ice_servers: [RTCIceServer"));
  EXPECT_EQ(seen.back(), "Close");
}

TEST(PcPeerConnection, CandidatesAndAnEndedDriver) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    // Before the remote description the candidate waits in the core; a TCP passive one is
    // handed to the driver too.
    const std::string passive = "candidate:1 1 tcp 2128609279 10.0.0.2 9 typ host tcptype passive";
    RTCIceCandidateInit init;
    init.candidate = passive;
    CO_ASSERT_TRUE(co_await pc->add_ice_candidate(init));
    init.candidate = "candidate:2 1 udp 2130706431 10.0.0.2 6000 typ host";
    CO_ASSERT_TRUE(co_await pc->add_ice_candidate(init));
    CO_ASSERT_TRUE(co_await pc->close());
    // The driver has ended: posts that wait fail with their texts, close does not.
    auto offer = co_await pc->create_offer();
    EXPECT_FALSE(offer);
    // A data channel made after close reads its end at once.
    auto channel = co_await pc->create_data_channel("late");
    CO_ASSERT_TRUE(channel);
    EXPECT_FALSE(co_await (*channel)->recv());
    EXPECT_EQ(*(co_await (*channel)->ready_state()), sctp::DataChannelState::Closed);
  });
  const auto seen = log->seen();
  EXPECT_EQ(std::ranges::count_if(seen,
                                  [](const std::string& s) {
                                    return s.starts_with("RemoteIceTcpPassiveCandidate(");
                                  }),
            1);

  auto ended = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(ended, Mode::EndAtStart);
    CO_ASSERT_TRUE(pc);
    auto offer = co_await pc->create_offer();
    CO_ASSERT_TRUE(offer);
    EXPECT_EQ(failure(co_await pc->set_local_description(*offer)), "SendError(IceGathering)");
    EXPECT_EQ(failure(co_await pc->set_configuration(co_await pc->get_configuration())),
              "peer connection driver stopped");
    EXPECT_EQ(failure(co_await pc->restart_ice()), "SendError(IceGathering)");
    EXPECT_TRUE(co_await pc->close());
  });
}

TEST(PcPeerConnection, TransportHandlesFollowTheirSection) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    auto sender = co_await pc->add_track(TrackLocalStaticRTP::create(pc_mic()));
    CO_ASSERT_TRUE(sender);
    // Before the first negotiation the section has no mid: no transport.
    auto none = co_await (*sender)->transport();
    CO_ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(co_await pc->sctp(), nullptr);
    auto offer = co_await pc->create_offer();
    CO_ASSERT_TRUE(offer);
    CO_ASSERT_TRUE(co_await pc->set_local_description(*offer));
    auto dtls = co_await (*sender)->transport();
    CO_ASSERT_TRUE(dtls && *dtls);
    EXPECT_EQ(*(co_await (*dtls)->state()), 0);  // no session yet
    auto ice = (*dtls)->ice_transport();
    EXPECT_EQ(ice->component(), 0);
    EXPECT_EQ(*(co_await ice->role()), RTCIceRole::Controlling);
    EXPECT_FALSE(*(co_await ice->get_remote_parameters()));
    // A sender's transport goes with its sending direction and comes back with it.
    auto transceivers = co_await pc->get_transceivers();
    CO_ASSERT_TRUE(co_await transceivers[0]->set_direction(RtpTransceiverDirection::Recvonly));
    EXPECT_EQ(failure(co_await (*dtls)->state()), "DTLSTransport not existed");
    CO_ASSERT_TRUE(co_await transceivers[0]->set_direction(RtpTransceiverDirection::Sendonly));
    EXPECT_TRUE(co_await (*dtls)->state());
    CO_ASSERT_TRUE(co_await pc->close());
  });
}

TEST(PcPeerConnection, DataChannelAfterCloseEndsAtOnce) {
  auto rt = runtime::testing::make_runtime(2);
  auto log = std::make_shared<DriverLog>();
  runtime::testing::run(*rt, [&]() -> awaitable<void> {
    auto pc = co_await connect(log, Mode::EndOnClose);
    CO_ASSERT_TRUE(pc);
    auto open = co_await pc->create_data_channel("chat");
    CO_ASSERT_TRUE(open);
    EXPECT_EQ(failure(co_await (*open)->send_text("x")), "data channel is not open yet");
    EXPECT_EQ(*(co_await (*open)->label()), "chat");
    CO_ASSERT_TRUE(co_await pc->close());
    // Close emptied the map: the open channel's reads end.
    EXPECT_FALSE(co_await (*open)->recv());
  });
}

}  // namespace
}  // namespace peerlink::peer_connection
