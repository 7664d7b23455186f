/*
 * Checks the default crypto provider against published HMAC-SHA1 and MD5 results, and its random
 * source for two differing outputs. Digests are compared as lowercase hex text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/crypto.hpp>

namespace peerlink::proto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // High half first, so 0x0B becomes 0b and leading zeros are kept.
  for (auto b : a) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

// RFC 2202 section 3, and RFC 1321's MD5 suite.
TEST(CryptoProvider, KnownDigests) {
  const auto crypto = default_crypto_provider();
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* mac;
  };
  // The 80-byte key exceeds SHA-1's 64-byte block, so HMAC hashes it before use. The last case has
  // neither key nor data and must still give a result.
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<std::uint8_t>(80, 0xaa),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {{}, {}, "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) {
    auto mac = crypto->hmac_sha1(c.key, c.data);
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex(*mac), c.mac);
  }
  EXPECT_EQ(hex(*crypto->md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(*crypto->md5(bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");

  // Both arrays start as zeros, so a provider that reports success without writing leaves them
  // equal and fails. Two random 32-byte values match by chance once in 2^256.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto->fill_random(a));
  ASSERT_TRUE(crypto->fill_random(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace peerlink::proto
