// The default stage set that most links start from, added together with the RTCP
// feedback and header extensions the session description will offer for it. A position
// the registry holds already keeps its stage: a link puts its own first.
#pragma once

#include <string_view>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace peerlink::interceptor {

enum class CodecKind : std::uint8_t { Audio, Video };

// What the default set needs of a connection's media engine; either registration may be
// refused, and a refusal ends the routine with that error.
class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  virtual Result<void> register_feedback(const RtcpFeedback& feedback, CodecKind kind) = 0;
  virtual Result<void> register_header_extension(std::string_view uri, CodecKind kind) = 0;
};

// "nack" and "nack pli" for video; a NACK responder (1024) and generator (100 ms, 512).
Result<Registry> add_nack_stages(Registry registry, MediaEngine& engine);
// The three SDES stream-id extensions for video.
Result<Registry> add_stream_id_extensions(Registry registry, MediaEngine& engine);
// "transport-cc" and the transport-wide sequence extension for video, then audio; a
// transport-wide feedback stage every 100 ms.
Result<Registry> add_twcc_stages(Registry registry, MediaEngine& engine);
// Receiver and sender reports every second.
Result<Registry> add_report_stages(Registry registry, MediaEngine& engine);
// The four above, in that order.
Result<Registry> add_default_stages(Registry registry, MediaEngine& engine);

}  // namespace peerlink::interceptor
