#include <peerlink/peer_connection/media_engine.hpp>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <peerlink/proto/sdp_attributes.hpp>

namespace peerlink::peer_connection {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string fmtp_value(std::string_view line, std::string_view key) {
  for (const auto& [k, v] : proto::sdp::fmtp_parameters(line))
    if (iequals(k, key)) return v;
  return {};
}

}  // namespace

std::optional<CodecKind> codec_kind_of(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string_view::npos || slash + 1 == mime_type.size()) return std::nullopt;
  const auto type = mime_type.substr(0, slash);
  if (iequals(type, "audio")) return CodecKind::Audio;
  if (iequals(type, "video")) return CodecKind::Video;
  return std::nullopt;
}

std::string_view encoding_name_of(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  return slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
}

bool same_codec(const RtpCodecCapability& a, const RtpCodecCapability& b) {
  if (!iequals(a.mime_type, b.mime_type) || a.clock_rate != b.clock_rate) return false;
  const auto ch = [](std::uint16_t c) { return c == 0 ? std::uint16_t{1} : c; };
  if (codec_kind_of(a.mime_type) == CodecKind::Audio && ch(a.channels) != ch(b.channels))
    return false;
  if (iequals(encoding_name_of(a.mime_type), "H264")) {
    const auto mode_a = fmtp_value(a.sdp_fmtp_line, "packetization-mode");
    const auto mode_b = fmtp_value(b.sdp_fmtp_line, "packetization-mode");
    if ((mode_a.empty() ? "0" : mode_a) != (mode_b.empty() ? "0" : mode_b)) return false;
    // The profile is the first two bytes of profile-level-id.
    const auto pa = fmtp_value(a.sdp_fmtp_line, "profile-level-id");
    const auto pb = fmtp_value(b.sdp_fmtp_line, "profile-level-id");
    if (!pa.empty() && !pb.empty() && !iequals(pa.substr(0, 4), pb.substr(0, 4))) return false;
  }
  return true;
}

Result<void> MediaEngine::register_codec(RtpCodecParameters codec) {
  const auto kind = codec_kind_of(codec.capability.mime_type);
  if (!kind) return fail(ErrorKind::ErrCodecInvalid, codec.capability.mime_type);
  if (codec.payload_type > 127)
    return fail(ErrorKind::ErrCodecInvalid, fmt::format("payload type {}", codec.payload_type));
  auto& list = *kind == CodecKind::Audio ? audio_codecs_ : video_codecs_;
  for (const auto* l : {&audio_codecs_, &video_codecs_})
    for (const auto& c : *l)
      if (c.payload_type == codec.payload_type)
        return fail(ErrorKind::ErrCodecInvalid,
                    fmt::format("payload type {} already registered", codec.payload_type));
  if (list.size() >= MAX_CODECS) return fail(ErrorKind::ErrTooManyCodecs);
  list.push_back(std::move(codec));
  return {};
}

proto::Result<void> MediaEngine::register_feedback(const RtcpFeedback& feedback, CodecKind kind) {
  if (feedback.type.empty())
    return proto::fail(proto::ErrorKind::Other, "empty RTCP feedback type");
  auto& list = kind == CodecKind::Audio ? audio_feedback_ : video_feedback_;
  if (std::ranges::find(list, feedback) == list.end()) list.push_back(feedback);
  return {};
}

proto::Result<void> MediaEngine::register_header_extension(std::string_view uri, CodecKind kind) {
  if (uri.empty()) return proto::fail(proto::ErrorKind::Other, "empty header extension URI");
  auto it = std::ranges::find(extensions_, uri, &Extension::uri);
  if (it == extensions_.end()) {
    if (extensions_.size() >= MAX_HEADER_EXTENSIONS)
      return proto::fail(proto::ErrorKind::Other, "no free header extension id");
    extensions_.push_back({std::string(uri), static_cast<std::uint8_t>(extensions_.size() + 1)});
    it = extensions_.end() - 1;
  }
  (kind == CodecKind::Audio ? it->audio : it->video) = true;
  return {};
}

std::vector<RtpCodecParameters> MediaEngine::codecs(CodecKind kind) const {
  auto out = kind == CodecKind::Audio ? audio_codecs_ : video_codecs_;
  for (auto& c : out)
    for (const auto& f : feedback(kind))
      if (std::ranges::find(c.capability.rtcp_feedback, f) == c.capability.rtcp_feedback.end())
        c.capability.rtcp_feedback.push_back(f);
  return out;
}

std::vector<RtpHeaderExtensionParameters> MediaEngine::header_extensions(CodecKind kind) const {
  std::vector<RtpHeaderExtensionParameters> out;
  for (const auto& e : extensions_)
    if (kind == CodecKind::Audio ? e.audio : e.video) out.push_back({e.uri, e.id});
  return out;
}

const std::vector<RtcpFeedback>& MediaEngine::feedback(CodecKind kind) const {
  return kind == CodecKind::Audio ? audio_feedback_ : video_feedback_;
}

std::optional<RtpCodecParameters> MediaEngine::codec_by_payload_type(std::uint8_t pt) const {
  for (const auto kind : {CodecKind::Audio, CodecKind::Video})
    for (const auto& c : codecs(kind))
      if (c.payload_type == pt) return c;
  return std::nullopt;
}

std::optional<RtpCodecParameters> MediaEngine::find_codec(const RtpCodecCapability& cap) const {
  for (const auto kind : {CodecKind::Audio, CodecKind::Video})
    for (const auto& c : codecs(kind))
      if (same_codec(c.capability, cap)) return c;
  return std::nullopt;
}

}  // namespace peerlink::peer_connection
