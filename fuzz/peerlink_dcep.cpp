// Fuzzes the DCEP decoder: never a crash; whatever decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <peerlink/sctp/dcep.hpp>

namespace dcep = peerlink::sctp::dcep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto m = dcep::decode(bytes);
  if (!m) return 0;
  const auto again = dcep::encode(*m);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  if (auto* open = std::get_if<dcep::Open>(&*m)) {
    (void)open->ordered();
    (void)open->max_retransmits();
    (void)open->max_packet_life_time();
  }
  return 0;
}
