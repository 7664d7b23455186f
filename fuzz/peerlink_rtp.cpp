// Fuzzes the RTP codec: whatever parses writes back, and what it writes parses to the
// same packet and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <peerlink/proto/rtp.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace rtp = peerlink::proto::rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto packet = rtp::Packet::parse(bytes);
  auto shared = rtp::Packet::parse(peerlink::proto::SharedBytes::copy_of(bytes));
  if (packet.has_value() != shared.has_value()) std::abort();
  if (!packet) return 0;
  if (!(*packet == *shared)) std::abort();

  auto first = packet->marshal();
  if (!first || first->size() != packet->marshal_size()) std::abort();
  auto again = rtp::Packet::parse(*first);
  if (!again || !(*again == *packet)) std::abort();
  auto second = again->marshal();
  if (!second || *second != *first) std::abort();

  for (const auto& e : packet->header.extensions) {
    (void)rtp::get_transport_cc(packet->header, e.id);
  }
  // Stamping a number keeps the packet writable whatever the block held.
  rtp::Header stamped = packet->header;
  if (rtp::set_transport_cc(stamped, 5, 0xbeef)) {
    std::vector<std::uint8_t> out;
    if (!stamped.marshal_to(out) || out.size() != stamped.marshal_size()) std::abort();
    auto back = rtp::Header::parse(out);
    if (!back || rtp::get_transport_cc(*back, 5) != 0xbeef) std::abort();
  }
  return 0;
}
