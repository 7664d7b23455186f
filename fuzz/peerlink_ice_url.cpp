// Fuzzes the STUN and TURN URL parser: never a crash; a parsed URL has a known scheme and
// transport, a host, and a written form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <peerlink/ice/url.hpp>

namespace url = peerlink::ice::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = url::IceUrl::parse(text);
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (parsed->scheme == url::SchemeType::Unknown || parsed->proto == url::ProtoType::Unknown ||
      parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty()) {
    std::abort();
  }
  (void)parsed->fmt();
  return 0;
}
