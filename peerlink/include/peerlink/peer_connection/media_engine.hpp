// The codecs a connection may negotiate and, per codec kind, the RTCP feedback and
// header extensions its interceptor stages asked for. Offers list them; answers take
// the offer's payload types and extension ids for what both sides know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/peer_connection/error.hpp>

namespace peerlink::peer_connection {

using interceptor::CodecKind;
using interceptor::RtcpFeedback;

// Codecs per kind and header extensions per kind, at most.
inline constexpr std::size_t MAX_CODECS = 32;
// One-byte header extension ids run 1..14.
inline constexpr std::size_t MAX_HEADER_EXTENSIONS = 14;

struct RtpCodecCapability {
  std::string mime_type;  // "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;

  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payload_type = 0;

  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  std::uint8_t id = 0;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

// "audio/opus" is audio, "video/H264" video (the type before "/" in any case).
std::optional<CodecKind> codec_kind_of(std::string_view mime_type);
// The encoding name after "/": "opus", "H264".
std::string_view encoding_name_of(std::string_view mime_type);
// The same codec: MIME type (in any case), clock rate and channels (0 and 1 alike for
// audio); H.264 also the same packetization mode and profile.
bool same_codec(const RtpCodecCapability& a, const RtpCodecCapability& b);

class MediaEngine final : public interceptor::MediaEngine {
 public:
  // Refuses a MIME type of neither kind, a payload type outside 0..127, a payload type
  // already taken by another codec, and more than MAX_CODECS of a kind.
  Result<void> register_codec(RtpCodecParameters codec);

  // Kept per kind and given to every codec of that kind when offered; a repeat is kept
  // once. Refuses an empty type.
  proto::Result<void> register_feedback(const RtcpFeedback& feedback, CodecKind kind) override;
  // Each URI takes the next free id 1..14 (shared across kinds, so an id means one URI);
  // a repeat for a kind is kept once. Refuses an empty URI and a fifteenth URI.
  proto::Result<void> register_header_extension(std::string_view uri, CodecKind kind) override;

  // The codecs of a kind, in order of registration, each with its kind's feedback.
  std::vector<RtpCodecParameters> codecs(CodecKind kind) const;
  std::vector<RtpHeaderExtensionParameters> header_extensions(CodecKind kind) const;
  const std::vector<RtcpFeedback>& feedback(CodecKind kind) const;
  std::optional<RtpCodecParameters> codec_by_payload_type(std::uint8_t payload_type) const;
  // The registered codec that is the same codec as `capability`, of either kind.
  std::optional<RtpCodecParameters> find_codec(const RtpCodecCapability& capability) const;

 private:
  struct Extension {
    std::string uri;
    std::uint8_t id = 0;
    bool audio = false;
    bool video = false;
  };
  std::vector<RtpCodecParameters> audio_codecs_;
  std::vector<RtpCodecParameters> video_codecs_;
  std::vector<RtcpFeedback> audio_feedback_;
  std::vector<RtcpFeedback> video_feedback_;
  std::vector<Extension> extensions_;
};

}  // namespace peerlink::peer_connection
