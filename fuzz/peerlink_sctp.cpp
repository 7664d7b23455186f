// Fuzzes an association's input: the bytes are split into SCTP packets (a length byte
// before each) and fed in, with the checksum check off so that they reach the chunk
// parsers. Never a crash; what is held for the application stays under the cap.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <usrsctp.h>

#include <peerlink/sctp/association.hpp>

namespace sctp = peerlink::sctp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto now = sctp::Instant{} + std::chrono::hours(1);
  static auto assoc = [] {
    auto a = sctp::Association::create({.dtls_client = false}, now).value();
    usrsctp_enable_crc32c_offload();
    return a;
  }();
  static bool opened = false;
  if (!opened) {
    opened = true;
    (void)assoc.open_channel({.label = "fuzz"}, now);
  }
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    assoc.handle_read(std::span<const std::uint8_t>(data + at + 1, n), now);
    at += 1 + n;
  }
  now += std::chrono::milliseconds(10);
  assoc.handle_timeout(now);
  while (assoc.poll_transmit()) {
  }
  while (auto e = assoc.poll_event()) {
    if (auto* m = std::get_if<sctp::ChannelMessage>(&*e))
      assoc.release_inbound(m->data.size(), now);
  }
  if (assoc.inbound_held() > sctp::MAX_INBOUND_HELD + sctp::MAX_MESSAGE_SIZE) std::abort();
  return 0;
}
