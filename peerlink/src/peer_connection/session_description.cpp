#include <peerlink/peer_connection/session_description.hpp>

namespace peerlink::peer_connection {
namespace {

Result<RTCSessionDescription> parse(RTCSdpType type, std::string sdp) {
  auto parsed = proto::sdp::SessionDescription::parse(sdp);
  if (!parsed) return fail(ErrorKind::ErrSessionDescriptionInvalid, parsed.error().message());
  return RTCSessionDescription{type, std::move(sdp), std::move(*parsed)};
}

}  // namespace

Result<RTCSessionDescription> RTCSessionDescription::offer(std::string sdp) {
  return parse(RTCSdpType::Offer, std::move(sdp));
}
Result<RTCSessionDescription> RTCSessionDescription::answer(std::string sdp) {
  return parse(RTCSdpType::Answer, std::move(sdp));
}
Result<RTCSessionDescription> RTCSessionDescription::pranswer(std::string sdp) {
  return parse(RTCSdpType::Pranswer, std::move(sdp));
}
RTCSessionDescription RTCSessionDescription::of(RTCSdpType type,
                                                proto::sdp::SessionDescription parsed) {
  std::string text = parsed.to_string();
  return {type, std::move(text), std::move(parsed)};
}

}  // namespace peerlink::peer_connection
