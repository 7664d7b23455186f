// The cryptographic primitives the protocol objects need, behind one interface so that
// tests can supply their own: random bytes, HMAC-SHA1 (STUN message integrity) and MD5
// (the TURN long-term key). The default provider uses OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <peerlink/proto/error.hpp>

namespace peerlink::proto {

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;

  // Fills `out` from a cryptographically secure source; usable from any thread.
  virtual Result<void> fill_random(std::span<std::uint8_t> out) const = 0;
  virtual Result<std::array<std::uint8_t, 20>> hmac_sha1(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const = 0;
  virtual Result<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> data) const = 0;
};

// The OpenSSL provider, shared by every user.
std::shared_ptr<const CryptoProvider> default_crypto_provider();

}  // namespace peerlink::proto
