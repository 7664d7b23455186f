#include <peerlink/peer_connection/transport/candidate_init.hpp>

#include <ostream>
#include <string_view>

namespace peerlink::peer_connection::transport {

namespace {

constexpr std::string_view PREFIX = "candidate:";

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <class T, class F>
std::string option(const std::optional<T>& value, F show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

}  // namespace

proto::Result<RTCIceCandidateInit> to_candidate_init(const ice::Candidate& candidate) {
  RTCIceCandidateInit init;
  init.candidate = std::string(PREFIX) + candidate.marshal();
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  return init;
}

proto::Result<ice::Candidate> from_candidate_init(const RTCIceCandidateInit& init) {
  std::string_view text = init.candidate;
  if (text.starts_with(PREFIX)) text.remove_prefix(PREFIX.size());
  auto candidate = ice::candidate::unmarshal_candidate(text);
  if (!candidate) return candidate;
  if (init.url) candidate->url = init.url;
  return candidate;
}

std::string debug_text(const RTCIceCandidateInit& init) {
  return "RTCIceCandidateInit { candidate: " + quoted(init.candidate) +
         ", sdp_mid: " + option(init.sdp_mid, quoted) + ", sdp_mline_index: " +
         option(init.sdp_mline_index, [](std::uint16_t v) { return std::to_string(v); }) +
         ", username_fragment: " + option(init.username_fragment, quoted) +
         ", url: " + option(init.url, quoted) + " }";
}

std::ostream& operator<<(std::ostream& out, const RTCIceCandidateInit& init) {
  return out << debug_text(init);
}

}  // namespace peerlink::peer_connection::transport
