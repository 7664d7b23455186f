// The receiving half of loss repair: marks which numbers of each remote stream that asked
// for "nack" arrived, and every interval sends one generic NACK per stream naming the
// missing ones.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/nack/receive_log.hpp>
#include <peerlink/interceptor/sources.hpp>

namespace peerlink::interceptor::nack::generator {

struct NackGeneratorSettings {
  Duration interval = Duration::from_millis(100);
  std::uint16_t log_size = 512;
  std::uint16_t skip_last = 0;
  std::uint16_t max_nacks_per_seq = 0;  // 0: no limit
};

class NackGeneratorInterceptor final : public QueuedInterceptor {
 public:
  explicit NackGeneratorInterceptor(NackGeneratorSettings settings,
                                    const RandomSource& random = thread_random_u32);
  static std::string type_name() {
    return "peerlink_interceptor::nack::generator::NackGeneratorInterceptor";
  }

  Result<void> handle_read(TaggedPacket packet) override;
  Result<void> handle_write(TaggedPacket packet) override;
  Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return next_pass_; }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  const NackGeneratorSettings& settings() const { return settings_; }
  std::uint32_t sender_ssrc() const { return sender_ssrc_; }

 private:
  NackGeneratorSettings settings_;
  std::optional<Instant> next_pass_;
  std::unordered_map<std::uint32_t, receive_log::ReceiveLog> receive_logs_;
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint16_t, std::uint16_t>> nack_counts_;
  std::uint32_t sender_ssrc_;
  std::vector<std::uint16_t> missing_;
  std::vector<std::uint16_t> to_send_;
};

}  // namespace peerlink::interceptor::nack::generator

namespace peerlink::interceptor::nack {
using generator::NackGeneratorInterceptor;
using generator::NackGeneratorSettings;
}  // namespace peerlink::interceptor::nack
