#include "voice/engine/links.hpp"

#include "voice/engine/tick.hpp"
#include "voice/upkeep/loss_tap.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <random>
#include <sstream>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/media_stream/track_local/static_rtp.hpp>
#include <peerlink/media_stream/track_remote/track_remote.hpp>
#include <peerlink/peer_connection/peer_connection.hpp>

#include "audio/pipeline.hpp"
#include "log/log.hpp"
#include "net/proto/records.hpp"
#include "rtc_config/rtc_config.hpp"
#include "rtc_setup/rtc_setup.hpp"
#include "switches/switches.hpp"
#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"
#include "voice/sockets/buffered_runtime.hpp"

namespace zarnu::voice::engine {

namespace asio = boost::asio;
namespace pc = peerlink::peer_connection;
using peerlink::proto::Duration;

namespace {

pc::RtpCodecParameters opus_codec() {
  return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, rtc_setup::OPUS_PAYLOAD_TYPE};
}

// A keyed 64-bit mix (splitmix64 finaliser).
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint32_t new_ssrc(uint64_t friend_id) {
  static const uint64_t key = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  const auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  const auto ssrc = static_cast<uint32_t>(mix(key ^ mix(wall ^ mix(friend_id))));
  return ssrc <= 1 ? 1 : ssrc;
}

void remove_tx_tracks(media::TxTrackList& list, uint64_t friend_id) {
  list.change([&](std::vector<media::TxTrack>& tracks) {
    std::erase_if(tracks, [&](const media::TxTrack& t) { return t.friend_id == friend_id; });
  });
}

PeerLink* find_link(VoiceEngine& engine, uint64_t friend_id) {
  auto it = engine.links.links.find(friend_id);
  return it == engine.links.links.end() ? nullptr : &it->second;
}

// The peer-link candidate of a candidate's JSON record, and back.
CandidateInit from_record(net::proto::RTCIceCandidateInit record) {
  return {std::move(record.candidate), std::move(record.sdpMid), record.sdpMLineIndex,
          std::move(record.usernameFragment), std::move(record.url)};
}

boost::asio::awaitable<std::expected<void, std::string>> add_candidate(
    pc::PeerConnection& connection, CandidateInit candidate) {
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  auto added = co_await with_timeout_unit(connection.add_ice_candidate(std::move(candidate)));
  co_return added;
}

// Sets the description as local description and gives its SDP text.
boost::asio::awaitable<std::expected<std::string, std::string>> set_local(
    pc::PeerConnection& connection, std::expected<pc::RTCSessionDescription, std::string> made) {
  if (!made) co_return std::unexpected(made.error());
  std::string sdp = made->sdp;
  if (auto set = co_await with_timeout_unit(connection.set_local_description(std::move(*made)));
      !set)
    co_return std::unexpected(set.error());
  co_return sdp;
}

boost::asio::awaitable<std::optional<std::string>> current_remote_sdp(
    pc::PeerConnection& connection) {
  auto current = co_await connection.remote_description();
  if (!current) co_return std::nullopt;
  co_return current->sdp;
}

void signal(VoiceEngine& engine, net::proto::ClientMsg msg) {
  emit(engine, VoiceEvent{commands::event::Signal{std::move(msg)}});
}

}  // namespace

// --- the note channel ---

NoteChannel::NoteChannel()
    : notes_(
          std::make_unique<threads::Channel<EngineNote>>(NOTE_CHANNEL_SIZE, threads::Full::Drop)) {}
NoteChannel::~NoteChannel() = default;

bool NoteChannel::post(EngineNote note) {
  return notes_->send(std::move(note));
}

std::optional<EngineNote> NoteChannel::try_take() {
  return notes_->try_receive();
}

void NoteChannel::set_wake(std::function<void()> wake) {
  notes_->on_send(std::move(wake));
}

void NoteChannel::close() {
  notes_->on_send(nullptr);
  notes_->discard();
}

// --- the link handler ---

VoiceLinkHandler::VoiceLinkHandler(std::shared_ptr<NoteChannel> notes,
                                   std::shared_ptr<media::RingSlot> ring_slot,
                                   std::shared_ptr<RecvCounters> recv, uint64_t friend_id,
                                   uint64_t generation, asio::any_io_executor executor)
    : notes_(std::move(notes)),
      ring_slot_(std::move(ring_slot)),
      recv_(std::move(recv)),
      friend_id_(friend_id),
      generation_(generation),
      executor_(std::move(executor)) {}

asio::awaitable<void> VoiceLinkHandler::on_ice_candidate(
    std::optional<peerlink::ice::Candidate> candidate) {
  if (!candidate) co_return;  // gathering ended; the gathering state says so
  auto init = pc::transport::to_candidate_init(*candidate);
  if (!init) {
    log::warn(TARGET, "ice candidate not serializable", {{"error", init.error().message()}});
    co_return;
  }
  notes_->post(note::LocalCandidate{std::move(*init), friend_id_, generation_});
}

asio::awaitable<void> VoiceLinkHandler::on_ice_connection_state_change(
    pc::RTCIceConnectionState state) {
  if (state == pc::RTCIceConnectionState::Connected)
    notes_->post(note::Milestone{friend_id_, generation_, JoinMilestone::Ice});
  co_return;
}

asio::awaitable<void> VoiceLinkHandler::on_ice_gathering_state_change(
    pc::RTCIceGatheringState state) {
  if (state == pc::RTCIceGatheringState::Complete)
    notes_->post(note::Milestone{friend_id_, generation_, JoinMilestone::Gathered});
  co_return;
}

asio::awaitable<void> VoiceLinkHandler::on_connection_state_change(
    pc::RTCPeerConnectionState state) {
  notes_->post(note::PeerState{friend_id_, generation_, static_cast<uint8_t>(state)});
  co_return;
}

asio::awaitable<void> VoiceLinkHandler::on_data_channel(std::shared_ptr<pc::DataChannelHandle>) {
  co_return;  // voice links carry no data channels
}

asio::awaitable<void> VoiceLinkHandler::on_track(
    std::shared_ptr<peerlink::media_stream::track_remote::TrackRemote> track) {
  std::shared_ptr<media::ReaderCounters> counters(recv_, &recv_->reader);
  auto first_audio = [notes = notes_](uint64_t friend_id, uint64_t generation) {
    notes->post(note::Milestone{friend_id, generation, JoinMilestone::FirstAudio});
  };
  asio::co_spawn(executor_,
                 media::remote_track_reader(friend_id_, generation_, std::move(track), ring_slot_,
                                     std::move(counters), std::move(first_audio)),
                 asio::detached);
  co_return;
}

// --- open, close, hang up ---

pc::Settings link_settings(const LinkSet& links, uint64_t friend_id, bool force_relay) {
  using Ms = std::chrono::milliseconds;
  if (force_relay || links.relayed_this_run.contains(friend_id))
    return rtc_setup::link_settings(Ms(0));
  if (links.remembered_relayed.contains(friend_id)) return rtc_setup::link_settings(Ms(500));
  return rtc_setup::link_settings(Ms(4000));
}

pc::MediaEngine link_codecs(bool red) {
  pc::MediaEngine codecs;
  (void)codecs.register_codec(opus_codec());
  if (red) (void)codecs.register_codec(rtc_setup::red_codec());
  return codecs;
}

asio::awaitable<std::expected<void, std::string>> open_link(VoiceEngine& engine,
                                                            uint64_t friend_id) {
  co_await close_link(engine, friend_id);
  auto& set = engine.links;
  const uint64_t generation = ++set.link_generation;
  const auto started_at = Clock::now();

  auto recv = std::make_shared<RecvCounters>();
  auto ring_slot = std::make_shared<media::RingSlot>();
  asio::any_io_executor executor = engine.runtime;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto handler = std::make_shared<VoiceLinkHandler>(set.notes, ring_slot, recv, friend_id,
                                                    generation, executor);

  auto codecs = link_codecs(!switches::no_red());
  auto registry = peerlink::interceptor::add_default_stages({}, codecs);
  if (!registry) co_return std::unexpected(registry.error().message());
  // The link's loss tap, at custom order 14000: our voice's loss as the friend reports it.
  upkeep::rtcp::register_loss_tap(*registry, loss_tap_ring(engine, friend_id));

  pc::RTCConfiguration configuration;
  configuration.ice_servers = rtc_config::ice_servers(engine.ice);
  configuration.ice_transport_policy =
      engine.ice.force_relay ? pc::RTCIceTransportPolicy::Relay : pc::RTCIceTransportPolicy::All;

  auto builder = pc::PeerConnectionBuilder{}
                     .with_configuration(std::move(configuration))
                     .with_codecs(std::move(codecs))
                     .with_interceptor_registry(std::move(*registry))
                     .with_settings(link_settings(set, friend_id, engine.ice.force_relay))
                     .with_bind_addresses(rtc_setup::network_types())
                     .with_runtime(sockets::runtime(sockets::VOICE_BUFFER_BYTES))
                     .with_event_handler(handler);
  auto built = co_await pc::build(std::move(builder));
  if (!built) co_return std::unexpected(built.error().message());
  auto connection = std::move(*built);

  const uint32_t ssrc = new_ssrc(friend_id);
  peerlink::media_stream::track_local::TrackRecord record;
  record.stream_id = "zarnu";
  record.id = "mic-for-" + std::to_string(friend_id);
  record.label = "microphone";
  record.kind = peerlink::media_stream::track_local::MediaKind::Audio;
  record.encodings = {{"", ssrc, opus_codec().capability}};
  // The engine reads no RTCP about its own stream: the connection's stages act on it.
  auto track = media::TrackLocalStaticRTP::create(
      std::move(record), peerlink::media_stream::track_local::static_rtp::RtcpReading::Ignored);
  auto added = co_await with_timeout(connection->add_track(track));
  if (!added) {
    (void)co_await with_timeout_unit(connection->close());
    co_return std::unexpected(added.error());
  }

  auto red_copies = std::make_shared<std::atomic<uint8_t>>(0);
  if (auto* pipeline = running_pipeline(engine)) {
    std::optional<float> remembered;
    if (auto it = set.remembered_gains.find(friend_id); it != set.remembered_gains.end())
      remembered = it->second;
    std::shared_ptr<audio::pipeline::FriendStats> stats(recv, &recv->mix);
    auto producer = pipeline->add_friend(friend_id, std::move(stats), remembered);
    if (auto it = set.friend_gains.find(friend_id); it != set.friend_gains.end())
      pipeline->set_friend_volume(friend_id, it->second);
    if (auto it = set.friend_leveling.find(friend_id); it != set.friend_leveling.end())
      pipeline->set_friend_leveler(friend_id, it->second);
    ring_slot->store(std::move(producer));
    set.tx_tracks->change([&](std::vector<media::TxTrack>& tracks) {
      tracks.push_back(media::TxTrack{friend_id, track, red_copies, ssrc});
    });
  } else {
    log::warn(TARGET, "audio devices are not open; this call will carry no sound",
              {{"user", friend_id}});
  }

  PeerLink link;
  link.milestones.reserve(JOIN_MILESTONES);
  link.started_at = started_at;
  link.connection = std::move(connection);
  link.sender = std::move(*added);
  link.recv = std::move(recv);
  link.ring_slot = std::move(ring_slot);
  link.track = std::move(track);
  link.red_copies = std::move(red_copies);
  link.generation = generation;
  link.ssrc = ssrc;
  set.links.insert_or_assign(friend_id, std::move(link));
  emit(engine,
       VoiceEvent{commands::event::LinkState{uid(friend_id), commands::LinkPhase::FindingPath}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> close_link(VoiceEngine& engine, uint64_t friend_id) {
  auto& set = engine.links;
  auto it = set.links.find(friend_id);
  if (it == set.links.end()) co_return;
  PeerLink link = std::move(it->second);
  set.links.erase(it);

  if (link.recv) {
    const float gain = link.recv->mix.gain_db.load(std::memory_order_relaxed);
    if (std::isfinite(gain) && gain != 0.0f) set.remembered_gains[friend_id] = gain;
  }
  if (link.speaking) emit(engine, VoiceEvent{commands::event::Speaking{uid(friend_id), false}});
  if (auto* pipeline = running_pipeline(engine)) {
    pipeline->remove_friend(friend_id);
    remove_tx_tracks(*set.tx_tracks, friend_id);
  }
  if (link.connection) {
    if (auto remote = co_await current_remote_sdp(*link.connection)) {
      if (auto fingerprint = sdp_fingerprint(*remote)) {
        auto& ended = set.ended_fingerprints[friend_id];
        if (std::ranges::find(ended, *fingerprint) == ended.end()) {
          if (ended.size() >= ENDED_FINGERPRINTS) ended.erase(ended.begin());
          ended.push_back(std::move(*fingerprint));
        }
      }
    }
    if (auto closed = co_await with_timeout_unit(link.connection->close()); !closed)
      log::debug(TARGET, "peer close", {{"user", friend_id}, {"error", closed.error()}});
  }
  log::info(TARGET, "peer connection closed", {{"user", friend_id}});
}

asio::awaitable<void> hang_up_all(VoiceEngine& engine) {
  std::vector<uint64_t> friends;
  for (const auto& [id, link] : engine.links.links) friends.push_back(id);
  for (const auto id : friends) co_await close_link(engine, id);
  // A new call starts with a fresh upload detector and the economy off.
  const bool was_on = engine.tick.economy.on();
  engine.tick.economy = {};
  if (was_on) emit(engine, commands::event::UplinkEconomy{});
  set_economy(engine, false);
}

// --- signalling ---

asio::awaitable<std::expected<void, std::string>> call_afresh(VoiceEngine& engine,
                                                              uint64_t friend_id) {
  if (auto opened = co_await open_link(engine, friend_id); !opened)
    co_return std::unexpected(opened.error());
  auto* link = find_link(engine, friend_id);
  if (!link) co_return std::unexpected(std::string("no such peer"));
  link->caller = true;
  auto connection = link->connection;
  auto offer = co_await with_timeout(connection->create_offer());
  auto sdp = co_await set_local(*connection, std::move(offer));
  if (!sdp) co_return std::unexpected(sdp.error());
  if ((link = find_link(engine, friend_id))) link->awaiting_answer = true;
  signal(engine,
         net::proto::ClientMsg{net::proto::client::RtcOffer{uid(friend_id), std::move(*sdp)}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> restart_ice(VoiceEngine& engine,
                                                              uint64_t friend_id, bool asked) {
  auto* link = find_link(engine, friend_id);
  if (!link) co_return std::expected<void, std::string>{};
  if (!(asked || link->caller) || !link->was_connected ||
      link->state == commands::LinkPhase::Connected)
    co_return std::expected<void, std::string>{};
  if (switches::no_ice_restart()) co_return std::expected<void, std::string>{};
  // A second restart before the first one's answer would cross it: that answer, coming
  // after the newer offer, would be taken for its answer with the older credentials.
  if (link->restart_pending && link->awaiting_answer) {
    log::debug(TARGET, "ice restart still awaits its answer; not offered again",
               {{"user", friend_id}});
    co_return std::expected<void, std::string>{};
  }
  link->restart_pending = true;
  link->remote_applied = false;
  log::info(TARGET, "voice link fell; restarting ice on the same connection",
            {{"user", friend_id}});
  auto connection = link->connection;
  const std::optional<pc::RTCOfferOptions> restart = pc::RTCOfferOptions{true};
  auto offer = co_await with_timeout(connection->create_offer(restart));
  auto sdp = co_await set_local(*connection, std::move(offer));
  if (!sdp) co_return std::unexpected(sdp.error());
  if ((link = find_link(engine, friend_id))) link->awaiting_answer = true;
  signal(engine,
         net::proto::ClientMsg{net::proto::client::RtcOffer{uid(friend_id), std::move(*sdp)}});
  emit(engine, VoiceEvent{commands::event::Recovering{uid(friend_id), false}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> apply_buffered_candidates(VoiceEngine& engine, uint64_t friend_id) {
  auto* link = find_link(engine, friend_id);
  if (!link) co_return;
  auto candidates = std::exchange(link->buffered_candidates, {});
  auto connection = link->connection;
  for (auto& candidate : candidates) {
    if (auto added = co_await add_candidate(*connection, std::move(candidate)); !added)
      log::warn(TARGET, "buffered ice candidate rejected",
                {{"user", friend_id}, {"error", added.error()}});
  }
}

namespace {

// Sets the friend's offer on its link's connection, answers it and sends the answer.
asio::awaitable<std::expected<void, std::string>> answer_offer(VoiceEngine& engine, uint64_t from,
                                                               std::string sdp,
                                                               bool new_connection) {
  auto connection = find_link(engine, from)->connection;
  auto offer = pc::RTCSessionDescription::offer(std::move(sdp));
  if (!offer) co_return std::unexpected(offer.error().message());
  if (auto set = co_await with_timeout_unit(connection->set_remote_description(std::move(*offer)));
      !set)
    co_return std::unexpected(set.error());
  if (new_connection) record_join_milestone(engine, from, JoinMilestone::RemoteDescription);
  auto made = co_await with_timeout(connection->create_answer());
  auto answer = co_await set_local(*connection, std::move(made));
  if (!answer) co_return std::unexpected(answer.error());
  auto* link = find_link(engine, from);
  if (!link) co_return std::unexpected(std::string("no such peer"));
  link->remote_applied = true;
  co_await apply_buffered_candidates(engine, from);
  signal(engine,
         net::proto::ClientMsg{net::proto::client::RtcAnswer{uid(from), std::move(*answer)}});
  co_return std::expected<void, std::string>{};
}

// The offer renegotiates the link's connection: answered on it.
asio::awaitable<std::expected<void, std::string>> answer_on_same(VoiceEngine& engine, uint64_t from,
                                                                 std::string sdp) {
  log::info(TARGET, "ice restart offered; answering on the same connection", {{"user", from}});
  if (auto answered = co_await answer_offer(engine, from, std::move(sdp), false); !answered)
    co_return answered;
  emit(engine, VoiceEvent{commands::event::Recovering{uid(from), false}});
  if (auto* link = find_link(engine, from))
    emit(engine, VoiceEvent{commands::event::LinkState{uid(from), link->state}});
  co_return std::expected<void, std::string>{};
}

// The offer starts a new connection.
asio::awaitable<std::expected<void, std::string>> answer_on_new(VoiceEngine& engine, uint64_t from,
                                                                std::string sdp) {
  if (auto opened = co_await open_link(engine, from); !opened)
    co_return std::unexpected(opened.error());
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  auto answered = co_await answer_offer(engine, from, std::move(sdp), true);
  co_return answered;
}

}  // namespace

asio::awaitable<void> remote_offer(VoiceEngine& engine, uint64_t from, std::string sdp) {
  bool same = false;
  if (auto* link = find_link(engine, from)) {
    auto connection = link->connection;
    if (auto current = co_await current_remote_sdp(*connection))
      same = same_fingerprint(*current, sdp);
  }
  // One await per statement: g++ 12 mishandles the temporaries of a co_await inside a
  // conditional expression.
  std::expected<void, std::string> answered;
  if (same)
    answered = co_await answer_on_same(engine, from, std::move(sdp));
  else
    answered = co_await answer_on_new(engine, from, std::move(sdp));
  if (!answered) {
    notice(engine, from, "could not answer: " + answered.error());
    co_await close_link(engine, from);
  }
}

asio::awaitable<void> remote_answer(VoiceEngine& engine, uint64_t from, std::string sdp) {
  auto* link = find_link(engine, from);
  if (!link || !link->awaiting_answer) {
    log::debug(TARGET, "rtc_answer for a link that is not waiting for one; ignored",
               {{"user", from}});
    co_return;
  }
  auto connection = link->connection;
  const auto current = co_await current_remote_sdp(*connection);
  const bool same_connection = current && same_fingerprint(*current, sdp);
  // A late answer from the friend's connection that a newer one replaced (to an ICE
  // restart of the link this call superseded) would point this link at a closed peer.
  if (!same_connection && is_ended_connection_answer(engine.links, from, sdp)) {
    log::debug(TARGET, "stale rtc_answer; ignored",
               {{"user", from}, {"error", "the answer of a connection that has ended"}});
    co_return;
  }
  if (link->restart_pending && current && !same_connection) {
    log::info(TARGET, "restart answered with a new connection; calling afresh", {{"user", from}});
    emit(engine, VoiceEvent{commands::event::Recovering{uid(from), true}});
    if (auto called = co_await call_afresh(engine, from); !called)
      notice(engine, from, "bad answer: " + called.error());
    co_return;
  }
  std::expected<void, std::string> set;
  if (auto answer = pc::RTCSessionDescription::answer(std::move(sdp)); !answer)
    set = std::unexpected(answer.error().message());
  else
    set = co_await with_timeout_unit(connection->set_remote_description(std::move(*answer)));
  if (!set) {
    if (is_stale_answer_error(set.error()))
      log::debug(TARGET, "stale rtc_answer; ignored", {{"user", from}, {"error", set.error()}});
    else
      notice(engine, from, "bad answer: " + set.error());
    co_return;
  }
  if ((link = find_link(engine, from))) {
    link->remote_applied = true;
    link->awaiting_answer = false;
  }
  record_join_milestone(engine, from, JoinMilestone::RemoteDescription);
  co_await apply_buffered_candidates(engine, from);
}

asio::awaitable<void> remote_candidate(VoiceEngine& engine, uint64_t from,
                                       std::string candidate_json) {
  auto record = net::proto::RTCIceCandidateInit::deserialize(candidate_json);
  if (!record) {
    notice(engine, from, "bad ice candidate: " + record.error().message);
    co_return;
  }
  auto candidate = from_record(std::move(*record));
  record_join_milestone(engine, from, JoinMilestone::RemoteCandidate);
  if ((engine.ice.force_relay || engine.links.relayed_this_run.contains(from)) &&
      is_private_host_candidate(candidate.candidate)) {
    log::debug(TARGET, "private candidate skipped on a relayed link",
               {{"user", from}, {"candidate", candidate.candidate}});
    co_return;
  }
  auto* link = find_link(engine, from);
  if (!link) {
    notice(engine, from, "bad ice candidate: no such peer");
    co_return;
  }
  if (link->remote_applied) {
    auto connection = link->connection;
    if (auto added = co_await add_candidate(*connection, std::move(candidate)); !added)
      notice(engine, from, "bad ice candidate: " + added.error());
    co_return;
  }
  if (link->buffered_candidates.size() >= MAX_BUFFERED_CANDIDATES) {
    log::warn(TARGET, "too many buffered ice candidates; candidate dropped",
              {{"user", from}, {"limit", MAX_BUFFERED_CANDIDATES}});
    co_return;
  }
  link->buffered_candidates.push_back(std::move(candidate));
}

// --- description and candidate readings ---

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  constexpr std::string_view PREFIX = "a=fingerprint:";
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    auto line = sdp.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(PREFIX)) return std::string(line.substr(PREFIX.size()));
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return std::nullopt;
}

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

bool same_fingerprint(std::string_view a, std::string_view b) {
  const auto fa = sdp_fingerprint(a), fb = sdp_fingerprint(b);
  return fa && fb && equal_ignoring_case(*fa, *fb);
}

bool is_stale_answer_error(std::string_view error) {
  return error.find("invalid proposed signaling state transition") != std::string_view::npos;
}

bool is_ended_connection_answer(const LinkSet& links, uint64_t friend_id, std::string_view sdp) {
  const auto it = links.ended_fingerprints.find(friend_id);
  if (it == links.ended_fingerprints.end()) return false;
  const auto fingerprint = sdp_fingerprint(sdp);
  return fingerprint && std::ranges::any_of(it->second, [&](const std::string& ended) {
           return equal_ignoring_case(*fingerprint, ended);
         });
}

bool is_private_address(std::string_view address) {
  const std::string text(address);
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return false;
  const bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || loopback || (b[0] & 0xfe) == 0xfc;
}

bool is_private_host_candidate(std::string_view line) {
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  std::vector<std::string> fields;
  std::istringstream words{std::string(line)};
  for (std::string word; words >> word;) fields.push_back(std::move(word));
  if (fields.size() < 8 || fields[6] != "typ" || fields[7] != "host") return false;
  const auto& address = fields[4];
  if (address.ends_with(".local")) return true;
  return is_private_address(address);
}

}  // namespace zarnu::voice::engine
