// Fuzzes the RTCP codec: every packet of a compound that parses is read through, and
// whatever writes back parses to the same packets.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include <peerlink/proto/rtcp.hpp>

namespace rtcp = peerlink::proto::rtcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)rtcp::is_rtcp(bytes);
  auto packets = rtcp::parse_compound(bytes);
  if (!packets) return 0;
  if (packets->empty()) std::abort();
  for (const auto& p : *packets) {
    (void)rtcp::destination_ssrcs(p);
    if (const auto* cc = std::get_if<rtcp::TransportLayerCc>(&p)) {
      if (cc->statuses().size() != cc->packet_status_count) std::abort();
    }
    if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&p)) {
      const auto numbers = nack->sequence_numbers();
      (void)rtcp::nack_pairs_from_sequence_numbers(numbers);
    }
  }
  // Writing can refuse only what the reader accepts but the writer does not produce
  // (report extensions cut to an odd size by padding).
  auto written = rtcp::marshal_compound(*packets);
  if (!written) return 0;
  auto again = rtcp::parse_compound(*written);
  if (!again || *again != *packets) std::abort();
  return 0;
}
