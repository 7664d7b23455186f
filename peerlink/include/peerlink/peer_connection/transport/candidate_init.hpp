// A local candidate as the transports hand it to the driver: the candidate line with its
// "candidate:" prefix, the media section it belongs to and, for a relay candidate, the
// TURN URL it came from.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include <peerlink/ice/candidate.hpp>
#include <peerlink/proto/error.hpp>

namespace peerlink::peer_connection::transport {

struct RTCIceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;

  bool operator==(const RTCIceCandidateInit&) const = default;
};

// The candidate's init form: "candidate:" and its line, media section "" and index 0.
proto::Result<RTCIceCandidateInit> to_candidate_init(const ice::Candidate& candidate);
// The candidate back from its init form (a leading "candidate:" is optional); the URL
// comes along.
proto::Result<ice::Candidate> from_candidate_init(const RTCIceCandidateInit& init);

// `RTCIceCandidateInit { candidate: "candidate:...", sdp_mid: Some(""), sdp_mline_index:
// Some(0), username_fragment: None, url: Some("turn:...") }`.
std::string debug_text(const RTCIceCandidateInit& init);
std::ostream& operator<<(std::ostream& out, const RTCIceCandidateInit& init);

}  // namespace peerlink::peer_connection::transport
