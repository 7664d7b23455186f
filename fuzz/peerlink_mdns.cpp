// Fuzzes the mDNS reader: never a crash or an endless pointer chase; what reads is encoded
// again (uncompressed) and reads as the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <peerlink/proto/mdns.hpp>

namespace mdns = peerlink::proto::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = mdns::Message::parse(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  (void)mdns::address_answers(*m);
  for (const auto& q : m->questions) (void)mdns::asked_for(*m, q.name);
  for (const auto& r : m->answers) {
    if (auto a = r.address()) (void)a->to_string();
  }
  auto encoded = m->encode();
  if (encoded) {
    auto again = mdns::Message::parse(*encoded);
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
