#include <peerlink/proto/crypto.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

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

  // RFC 2104 over a SHA-1 fetched once and a digest context kept per thread: OpenSSL's
  // one-shot HMAC looks its algorithms up again on every call.
  Result<std::array<std::uint8_t, 20>> hmac_sha1(
      std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) const override {
    constexpr std::size_t BLOCK = 64;
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (sha1 == nullptr || !ctx) return fail(ErrorKind::Crypto, "HMAC-SHA1");
    auto digest = [&](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                      std::uint8_t* out) {
      unsigned int length = 0;
      return EVP_DigestInit_ex2(ctx.get(), sha1, nullptr) == 1 &&
             EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
             (b.empty() || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1) &&
             EVP_DigestFinal_ex(ctx.get(), out, &length) == 1 && length == 20;
    };
    std::array<std::uint8_t, BLOCK> k{};
    if (key.size() > BLOCK) {
      if (!digest(key, {}, k.data())) return fail(ErrorKind::Crypto, "HMAC-SHA1");
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<std::uint8_t, BLOCK> pad{};
    for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = k[i] ^ 0x36;
    std::array<std::uint8_t, 20> inner{};
    bool ok = digest(pad, data, inner.data());
    for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = k[i] ^ 0x5c;
    std::array<std::uint8_t, 20> mac{};
    ok = ok && digest(pad, inner, mac.data());
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    if (!ok) return fail(ErrorKind::Crypto, "HMAC-SHA1");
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
