// Two-thread stress of the packet ring, built with ThreadSanitizer by its own test.
// Exits non-zero when a packet is lost, repeated, reordered or corrupted; TSan reports
// make the run fail through its exit code.

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/packet_ring.hpp"

using zarnu::audio::packet::Packet;
using zarnu::audio::packet::PacketRing;

namespace {

constexpr uint32_t COUNT = 200000;

Packet make(uint32_t n) {
  uint8_t bytes[16];
  for (uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i);
  return Packet::create(static_cast<uint16_t>(n), {bytes, 1 + n % sizeof bytes});
}

bool intact(const Packet& p, uint32_t n) {
  const Packet want = make(n);
  return p.seq == want.seq && p.len == want.len && p.data == want.data;
}

}  // namespace

int main() {
  auto [producer, consumer] = PacketRing::create();
  std::thread writer([p = std::move(producer)]() mutable {
    for (uint32_t n = 0; n < COUNT;) {
      if (p.push(make(n)))
        ++n;
      else
        std::this_thread::yield();
    }
  });
  uint32_t expected = 0;
  while (expected < COUNT) {
    if (auto packet = consumer.pop()) {
      if (!intact(*packet, expected)) {
        std::fprintf(stderr, "packet %u arrived wrong (seq %u, len %u)\n", expected, packet->seq,
                     packet->len);
        writer.join();
        return 1;
      }
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  if (consumer.pop()) {
    std::fputs("a packet came out twice\n", stderr);
    return 1;
  }
  std::printf("ring stress: %u packets in order\n", COUNT);
  return 0;
}
