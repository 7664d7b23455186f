/*
 * Reads address texts and sorts them by family and by whether they are publicly routable. is_ipv6
 * and is_public both parse through read_address, while host_port only looks at the characters and
 * so also accepts host names.
 */
#include "rtc_stats/address.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <peerlink/proto/socket_addr.hpp>

namespace zarnu::rtc_stats {

namespace ip = boost::asio::ip;

namespace {

// The error_code overload reports bad text without throwing, which lets callers try one reading
// after another.
std::optional<ip::address> read_address(std::string_view text) {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool six(const ip::address& a) {
  return a.is_v6() && !a.to_v6().is_v4_mapped();
}

// 2000::/3, but not 6to4 (2002::/16), Teredo (2001:0::/32) or documentation (2001:db8::/32).
bool is_global_ipv6(const ip::address_v6& a) {
  // Works on the first two 16-bit groups: 2001:4860:: gives 0x2001 and 0x4860 and passes. The
  // byte-array test in rtc_setup leaves out the same ranges, so a change here belongs there too.
  const auto b = a.to_bytes();
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  const unsigned second = (unsigned{b[2]} << 8) | b[3];
  if ((first & 0xE000) != 0x2000) return false;
  if (first == 0x2002) return false;
  if (first == 0x2001 && (second == 0x0000 || second == 0x0db8)) return false;
  return true;
}

bool is_public_v4(const ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr std::array<Net, 10> PRIVATE = {{{0x0A000000, 8},
                                                   {0x7F000000, 8},
                                                   {0xAC100000, 12},
                                                   {0xC0A80000, 16},
                                                   {0x64400000, 10},
                                                   {0xA9FE0000, 16},
                                                   {0xC0000200, 24},
                                                   {0xC6336400, 24},
                                                   {0xCB007100, 24},
                                                   {0xE0000000, 4}}};
  for (const auto& n : PRIVATE)
    if ((v >> (32 - n.bits)) == (n.base >> (32 - n.bits))) return false;
  return v != 0 && v != 0xFFFFFFFF;
}

}  // namespace

// The readings go from plain to wrapped: a bare address, one with a port, then one in brackets
// without a port. The size test keeps front() and back() off an empty text.
std::optional<bool> is_ipv6(std::string_view text) {
  if (auto a = read_address(text)) return six(*a);
  if (auto s = peerlink::proto::SocketAddr::parse(text)) return six(s->ip);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    if (auto a = read_address(text.substr(1, text.size() - 2))) return six(*a);
  return std::nullopt;
}

// A colon marks a bare IPv6 address: "::1" with port 5 gives "[::1]:5". Text that already starts
// with a bracket is not wrapped again.
std::string host_port(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos && !address.starts_with('['))
    return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

bool is_public(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  // A text with a port does not parse here and counts as not public.
  const auto a = read_address(text);
  if (!a) return false;
  if (a->is_v4()) return is_public_v4(a->to_v4());
  return is_global_ipv6(a->to_v6());
}

}  // namespace zarnu::rtc_stats
