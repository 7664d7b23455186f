// The ordered stages of one peer connection, seen from outside as one stage. Reads pass
// the stages from the network up, writes from the top down; what a stage releases is the
// input of the next, and ChainEnd decides which inbound RTCP reaches the application.
#pragma once

#include <memory>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>

namespace peerlink::interceptor::registry {
class Registry;
}

namespace peerlink::interceptor::chain {

inline constexpr std::string_view TARGET = "peerlink_interceptor::chain";

// The last stage: RTP goes up; RTCP goes up whole only with a PictureLoss note, emptied
// when it carries other notes, and not at all without notes.
class ChainEnd final : public QueuedInterceptor {
 public:
  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
};

class Chain final : public Interceptor {
 public:
  // The stages in the given order, then a ChainEnd.
  explicit Chain(std::vector<std::unique_ptr<Interceptor>> stages);
  // The registry's stages in ascending position, then a ChainEnd.
  static Chain build(registry::Registry registry);

  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;

  Result<void> handle_read(TaggedPacket packet) override;
  std::optional<TaggedPacket> poll_read() override;
  Result<void> handle_write(TaggedPacket packet) override;
  std::optional<TaggedPacket> poll_write() override;
  Result<void> handle_event(Event) override { return {}; }
  std::optional<Event> poll_event() override { return std::nullopt; }
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override;
  Result<void> close() override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  std::size_t stage_count() const { return stages_.size(); }
  // The stage at this index (0 nearest the network); for tests and diagnostics.
  Interceptor& stage(std::size_t index) { return *stages_[index]; }

 private:
  void read_pass();
  void write_pass();

  std::vector<std::unique_ptr<Interceptor>> stages_;
  RingQueue<TaggedPacket> read_out_;
  RingQueue<TaggedPacket> write_out_;
  // The pass queue, kept between passes so steady traffic does not allocate.
  RingQueue<TaggedPacket> pass_;
};

}  // namespace peerlink::interceptor::chain

namespace peerlink::interceptor {
using chain::Chain;
using chain::ChainEnd;
}  // namespace peerlink::interceptor
