/*
 * Keeps a local track's description and hands its outgoing RTP and RTCP to the peer connection's
 * driver as queued messages. The record, the binding and the incoming RTCP queue each have their
 * own lock, and no method here holds two of them at once. Writes fail until bind and again after
 * unbind. Awaited writes copy their target from the binding, while RtpWriter caches one and
 * refreshes it when the shared cell's generation changes.
 */
#include <peerlink/media_stream/track_local/static_rtp.hpp>

namespace peerlink::media_stream::track_local {

// An encoding without an SSRC matches no query, not even 0. Entries with an empty rid are passed
// over: with {rid "", ssrc 7} before {rid "h", ssrc 7}, the answer for 7 is "h".
std::optional<std::string> TrackRecord::rid(std::uint32_t ssrc) const {
  for (const auto& e : encodings)
    if (!e.rid.empty() && e.ssrc == ssrc) return e.rid;
  return std::nullopt;
}

std::optional<RtpCodecCapability> TrackRecord::codec(std::uint32_t ssrc) const {
  for (const auto& e : encodings)
    if (!e.codec.mime_type.empty() && e.ssrc == ssrc) return e.codec;
  return std::nullopt;
}

// Keeps the encodings' order and any repeats; a set SSRC of 0 is included.
std::vector<std::uint32_t> TrackRecord::ssrcs() const {
  std::vector<std::uint32_t> out;
  for (const auto& e : encodings)
    if (e.ssrc) out.push_back(*e.ssrc);
  return out;
}

}  // namespace peerlink::media_stream::track_local

namespace peerlink::media_stream::track_local::static_rtp {

namespace pm = runtime::primitives;
using boost::asio::awaitable;
using peer_connection::DriverMessage;
using peer_connection::Error;

std::shared_ptr<TrackLocalStaticRTP> TrackLocalStaticRTP::create(TrackRecord record,
                                                                 RtcpReading rtcp) {
  return std::shared_ptr<TrackLocalStaticRTP>(new TrackLocalStaticRTP(std::move(record), rtcp));
}

TrackLocalStaticRTP::TrackLocalStaticRTP(TrackRecord record, RtcpReading rtcp)
    : track_(std::make_shared<pm::Mutex<TrackRecord>>(std::move(record))),
      binding_(std::make_shared<pm::Mutex<Binding>>()),
      rtcp_(std::make_shared<pm::Mutex<Rtcp>>()),
      write_cell_(std::make_shared<detail::WriteCell>()),
      rtcp_reading_(rtcp) {}

// Each record accessor holds the track lock alone, for the read or change.
#define PEERLINK_TRACK_READ(expr)       \
  auto guard = co_await track_->lock(); \
  co_return expr

// The `guard` in each argument is the local the macro declares; the value is copied out while the
// lock is still held.
awaitable<std::string> TrackLocalStaticRTP::stream_id() {
  PEERLINK_TRACK_READ(guard->stream_id);
}
awaitable<std::string> TrackLocalStaticRTP::id() {
  PEERLINK_TRACK_READ(guard->id);
}
awaitable<std::string> TrackLocalStaticRTP::label() {
  PEERLINK_TRACK_READ(guard->label);
}
awaitable<MediaKind> TrackLocalStaticRTP::kind() {
  PEERLINK_TRACK_READ(guard->kind);
}
awaitable<std::optional<std::string>> TrackLocalStaticRTP::rid(std::uint32_t ssrc) {
  PEERLINK_TRACK_READ(guard->rid(ssrc));
}
awaitable<std::optional<RtpCodecCapability>> TrackLocalStaticRTP::codec(std::uint32_t ssrc) {
  PEERLINK_TRACK_READ(guard->codec(ssrc));
}
awaitable<std::vector<std::uint32_t>> TrackLocalStaticRTP::ssrcs() {
  PEERLINK_TRACK_READ(guard->ssrcs());
}
awaitable<bool> TrackLocalStaticRTP::enabled() {
  PEERLINK_TRACK_READ(guard->enabled);
}
awaitable<bool> TrackLocalStaticRTP::muted() {
  PEERLINK_TRACK_READ(guard->muted);
}
awaitable<ReadyState> TrackLocalStaticRTP::ready_state() {
  PEERLINK_TRACK_READ(guard->ready_state);
}
awaitable<MediaTrackCapabilities> TrackLocalStaticRTP::get_capabilities() {
  PEERLINK_TRACK_READ(guard->capabilities);
}
awaitable<MediaTrackConstraints> TrackLocalStaticRTP::get_constraints() {
  PEERLINK_TRACK_READ(guard->constraints);
}
awaitable<MediaTrackSettings> TrackLocalStaticRTP::get_settings() {
  PEERLINK_TRACK_READ(guard->settings);
}
awaitable<std::vector<Encoding>> TrackLocalStaticRTP::encodings() {
  PEERLINK_TRACK_READ(guard->encodings);
}
// Copied under a single lock, so the fields agree with each other; separate accessor calls may
// have a change fall between them.
awaitable<TrackRecord> TrackLocalStaticRTP::snapshot() {
  PEERLINK_TRACK_READ(*guard);
}
#undef PEERLINK_TRACK_READ

awaitable<void> TrackLocalStaticRTP::set_enabled(bool value) {
  auto guard = co_await track_->lock();
  guard->enabled = value;
}
awaitable<void> TrackLocalStaticRTP::set_muted(bool value) {
  auto guard = co_await track_->lock();
  guard->muted = value;
}
// Only the record changes: the binding stays, so it takes unbind to make writes fail.
awaitable<void> TrackLocalStaticRTP::stop() {
  auto guard = co_await track_->lock();
  guard->ready_state = ReadyState::Ended;
}
awaitable<void> TrackLocalStaticRTP::apply_constraints(MediaTrackConstraints constraints) {
  auto guard = co_await track_->lock();
  guard->constraints = std::move(constraints);
}
// A repeated SSRC is accepted; lookups then take the first entry that has the wanted field.
awaitable<void> TrackLocalStaticRTP::add_encoding(Encoding encoding) {
  auto guard = co_await track_->lock();
  guard->encodings.push_back(std::move(encoding));
}

namespace {

void set_write_target(detail::WriteCell& cell, std::optional<detail::WriteTarget> target) {
  std::lock_guard lock(cell.mutex);
  cell.target = std::move(target);
  // Bumped after the store and under the same mutex, so a writer that sees the new generation and
  // then locks finds this target or a later one.
  cell.generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

awaitable<void> TrackLocalStaticRTP::bind(TrackBinding binding, pm::Receiver<RtcpBatch> rtcp) {
  {
    auto guard = co_await binding_->lock();
    // Reads the binding, so it must come before the move below.
    set_write_target(*write_cell_, detail::WriteTarget{binding.driver, binding.sender_id});
    *guard = std::move(binding);
  }
  // Unread, the queue is dropped here: that closes it, and the driver drops the RTCP.
  if (rtcp_reading_ == RtcpReading::Ignored) co_return;
  auto guard = co_await rtcp_->lock();
  *guard = std::move(rtcp);
}

// Writes are cut off first; taking the RTCP lock then waits for any read_rtcp in progress.
awaitable<void> TrackLocalStaticRTP::unbind() {
  {
    auto guard = co_await binding_->lock();
    guard->reset();
    set_write_target(*write_cell_, std::nullopt);
  }
  auto guard = co_await rtcp_->lock();
  guard->reset();
}

namespace {

// The sender of the binding and its id, copied under the binding lock.
struct Target {
  pm::Sender<DriverMessage> driver;
  peer_connection::RTCRtpSenderId sender_id;
};

// Copying frees the lock before the caller awaits the driver's queue, so a slow send does not hold
// up bind or unbind. A write that already has its target may therefore still post to the old
// driver after unbind.
awaitable<std::optional<Target>> target_of(pm::Mutex<std::optional<TrackBinding>>& binding) {
  auto guard = co_await binding.lock();
  if (!*guard) co_return std::nullopt;
  Target target{(*guard)->driver, (*guard)->sender_id};
  co_return target;
}

// `driver` is a reference used across the await; the callers keep its Target in their own frames
// until this completes.
awaitable<Result<void>> post(const pm::Sender<DriverMessage>& driver, DriverMessage message) {
  auto sent = co_await driver.send(std::move(message));
  if (!sent)
    co_return std::unexpected(
        Error::general(peer_connection::send_error_text(sent.error().message)));
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> TrackLocalStaticRTP::write_rtp(proto::rtp::Packet packet) {
  auto target = co_await target_of(*binding_);
  if (!target) co_return std::unexpected(Error::general("track is not binding yet"));
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  DriverMessage message =
      peer_connection::driver_message::SenderRtp{target->sender_id, std::move(packet)};
  co_return co_await post(target->driver, std::move(message));
}

awaitable<Result<void>> TrackLocalStaticRTP::write_rtcp(RtcpBatch packets) {
  auto target = co_await target_of(*binding_);
  if (!target) co_return std::unexpected(Error::general("track is not binding yet"));
  DriverMessage message =
      peer_connection::driver_message::SenderRtcp{std::move(packets), target->sender_id};
  co_return co_await post(target->driver, std::move(message));
}

// Takes the mutex only when the generation has moved. `seen_` and `target_` have no lock of their
// own, so one writer must not be used from two threads at once.
Result<void> RtpWriter::try_write_rtp(proto::rtp::Packet packet) {
  const std::uint64_t generation = cell_->generation.load(std::memory_order_acquire);
  if (seen_ != generation) {
    std::lock_guard lock(cell_->mutex);
    target_ = cell_->target;
    // Read again under the mutex to match the target just copied: if the load above gave 4 and a
    // bind made it 5 before the lock, 5 is stored and the next call skips the refresh.
    seen_ = cell_->generation.load(std::memory_order_relaxed);
  }
  if (!target_) return std::unexpected(Error::general("track is not binding yet"));
  auto sent = target_->driver.try_send(
      peer_connection::driver_message::SenderRtp{target_->sender_id, std::move(packet)});
  if (sent) return {};
  // The packet was moved into the message, so a caller that wants to retry needs its own copy.
  if (sent.error().reason == pm::TrySendError<DriverMessage>::Reason::Full)
    return std::unexpected(Error::general("driver queue is full"));
  return std::unexpected(Error::general(peer_connection::send_error_text(sent.error().message)));
}

// Yields none at once when unbound or when RTCP is ignored, as bind then stores no receiver. The
// lock is held across recv, so concurrent readers take turns.
awaitable<std::optional<RtcpBatch>> TrackLocalStaticRTP::read_rtcp() {
  auto guard = co_await rtcp_->lock();
  if (!*guard) co_return std::nullopt;
  co_return co_await (*guard)->recv();
}

}  // namespace peerlink::media_stream::track_local::static_rtp
