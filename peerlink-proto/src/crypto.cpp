#include <peerlink/proto/crypto.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace peerlink::proto {

namespace {

class OpenSslProvider final : public CryptoProvider {
 public:
  Result<void> fill_random(std::span<std::uint8_t> out) const override {
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        return fail(ErrorKind::Crypto, "RAND_bytes");
      }
      out = out.subspan(n);
    }
    return {};
  }

  Result<std::array<std::uint8_t, 20>> hmac_sha1(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const override {
    std::array<std::uint8_t, 20> mac{};
    unsigned int length = 0;
    static const std::uint8_t EMPTY = 0;
    if (HMAC(EVP_sha1(), key.empty() ? &EMPTY : key.data(), static_cast<int>(key.size()),
             data.empty() ? &EMPTY : data.data(), data.size(), mac.data(), &length) == nullptr ||
        length != mac.size()) {
      return fail(ErrorKind::Crypto, "HMAC-SHA1");
    }
    return mac;
  }

  Result<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> data) const override {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    static const std::uint8_t EMPTY = 0;
    if (EVP_Digest(data.empty() ? &EMPTY : data.data(), data.size(), digest.data(), &length,
                   EVP_md5(), nullptr) != 1 ||
        length != digest.size()) {
      return fail(ErrorKind::Crypto, "MD5");
    }
    return digest;
  }
};

}  // namespace

std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  static const std::shared_ptr<const CryptoProvider> provider = std::make_shared<OpenSslProvider>();
  return provider;
}

}  // namespace peerlink::proto
