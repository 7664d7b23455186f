#include <peerlink/interceptor/pacing/sender.hpp>

namespace peerlink::interceptor::pacing::sender {

namespace {

double size_bits(const TaggedPacket& p) {
  return static_cast<double>(p.rtp()->marshal_size()) * 8.0;
}

}  // namespace

PacerInterceptor::PacerInterceptor(PacerConfig config)
    : bucket_(config.max_burst_bits, config.initial_rate),
      queue_limit_(config.queue_limit == 0 ? 1 : config.queue_limit) {}

Result<void> PacerInterceptor::handle_read(TaggedPacket packet) {
  for (const auto& note : packet.notes) {
    if (note.kind == NoteKind::TargetBitrate) {
      bucket_.set_rate(note.value);
      break;
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

Result<void> PacerInterceptor::handle_write(TaggedPacket packet) {
  if (!packet.is_rtp()) {
    rtcp_queue_.push_back(std::move(packet));
    return {};
  }
  bucket_.refill(packet.instant);
  if (queue_.size() >= queue_limit_) return {};  // dropped
  queue_.push_back(std::move(packet));
  return {};
}

std::optional<TaggedPacket> PacerInterceptor::poll_write() {
  if (!rtcp_queue_.empty()) return rtcp_queue_.take_front();
  return ready_.pop();
}

Result<void> PacerInterceptor::handle_timeout(Instant now) {
  bucket_.refill(now);
  while (!queue_.empty()) {
    const double bits = size_bits(queue_.front());
    if (!bucket_.may_send(bits)) break;
    TaggedPacket p = queue_.take_front();
    bucket_.spend(bits);
    p.instant = now;
    ready_.push_back(std::move(p));
  }
  return {};
}

std::optional<Instant> PacerInterceptor::poll_timeout() {
  if (queue_.empty()) return std::nullopt;
  return bucket_.deadline(size_bits(queue_.front()));
}

}  // namespace peerlink::interceptor::pacing::sender
