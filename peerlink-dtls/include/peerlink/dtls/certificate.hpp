// The local DTLS certificate: a fresh ECDSA P-256 key with a self-signed certificate per
// connection, and the SHA-256 fingerprint the offer or answer carries.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/dtls/error.hpp>
#include <peerlink/proto/sdp_attributes.hpp>

struct x509_st;
struct evp_pkey_st;

namespace peerlink::dtls {

using proto::sdp::Fingerprint;

class Certificate {
 public:
  static Result<std::shared_ptr<const Certificate>> generate();

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // a=fingerprint:sha-256 of the certificate.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  std::span<const std::uint8_t> der() const { return der_; }

  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }

  // The key never appears in a debug form.
  std::string debug() const;

 private:
  Certificate(x509_st* x509, evp_pkey_st* key);

  x509_st* x509_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  std::vector<std::uint8_t> der_;
  Fingerprint fingerprint_;
};

// The digest of a DER certificate under a fingerprint hash name ("sha-256", "sha-384",
// "sha-512"); other names are unsupported.
Result<Fingerprint> fingerprint_of(std::string_view hash_function,
                                   std::span<const std::uint8_t> der);

// Whether a fingerprint's hash is one we accept for the peer's certificate.
bool fingerprint_hash_supported(std::string_view hash_function);

}  // namespace peerlink::dtls
