// Fuzzes the SDP reader, its typed views and the candidate-line codec. Never a crash; what
// reads is written back and reads as the same description, and a candidate line read,
// written and read again gives the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <peerlink/proto/candidate_text.hpp>
#include <peerlink/proto/sdp.hpp>

namespace sdp = peerlink::proto::sdp;
namespace ice = peerlink::proto::ice;

namespace {

void views(const sdp::Section& s) {
  (void)s.connection();
  (void)s.direction();
  (void)s.ice_ufrag();
  (void)s.ice_pwd();
  (void)s.ice_options();
  (void)s.candidates();
  (void)s.all<sdp::Fingerprint>();
  (void)s.all<sdp::Group>();
  (void)s.first<sdp::Setup>();
  for (const auto& f : s.all<sdp::Fmtp>()) (void)sdp::fmtp_parameters(f.parameters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = ice::parse_candidate_text(text)) {
    const std::string line = ice::format_candidate_text(*c);
    if (line.size() <= ice::MAX_CANDIDATE_TEXT) {
      auto again = ice::parse_candidate_text(line);
      if (!again || !(*again == *c)) std::abort();
    }
  }

  (void)sdp::ice_credentials_of(text);
  auto d = sdp::SessionDescription::parse(text);
  if (!d) {
    (void)d.error().message();
    return 0;
  }
  views(*d);
  (void)d->bundle_mids();
  for (const auto& m : d->media) {
    views(m);
    (void)m.mid();
    (void)m.codecs();
    (void)m.sctp_port();
    (void)m.max_message_size();
    (void)m.all<sdp::Extmap>();
    (void)m.all<sdp::Ssrc>();
    (void)m.all<sdp::SsrcGroup>();
    (void)m.all<sdp::Msid>();
  }
  (void)d->to_redacted_string();
  const std::string written = d->to_string();
  if (written.size() <= sdp::MAX_TEXT_SIZE) {
    auto again = sdp::SessionDescription::parse(written);
    if (!again || !(*again == *d) || again->to_string() != written) std::abort();
  }
  return 0;
}
