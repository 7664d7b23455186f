#include <peerlink/dtls/certificate.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "openssl_text.hpp"

namespace peerlink::dtls {

namespace {

const EVP_MD* digest_of(std::string_view name) {
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

bool fingerprint_hash_supported(std::string_view hash_function) {
  return digest_of(hash_function) != nullptr;
}

Result<Fingerprint> fingerprint_of(std::string_view hash_function,
                                   std::span<const std::uint8_t> der) {
  const EVP_MD* md = digest_of(hash_function);
  if (!md) return fail(ErrorKind::FingerprintUnsupported, std::string(hash_function));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), out, &len, md, nullptr) != 1) {
    return fail(ErrorKind::Crypto, openssl_error_text());
  }
  return Fingerprint{std::string(hash_function), std::vector<std::uint8_t>(out, out + len)};
}

Certificate::Certificate(x509_st* x509, evp_pkey_st* key) : x509_(x509), key_(key) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

std::string Certificate::debug() const {
  return fmt::format("Certificate {{ fingerprint: {} {}, key: <redacted> }}",
                     fingerprint_.hash_function, fingerprint_.to_value());
}

Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  ERR_clear_error();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return fail(ErrorKind::Crypto, openssl_error_text());
  X509* x = X509_new();
  if (!x) {
    EVP_PKEY_free(key);
    return fail(ErrorKind::Crypto, openssl_error_text());
  }
  std::shared_ptr<Certificate> cert(new Certificate(x, key));

  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(ErrorKind::Crypto, openssl_error_text());
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  // A day back for peers whose clocks lag; a month ahead, longer than any call.
  const bool ok =
      serial_ok && X509_set_version(x, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
      X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("zarnu"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
      X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) return fail(ErrorKind::Crypto, openssl_error_text());

  const int len = i2d_X509(x, nullptr);
  if (len <= 0) return fail(ErrorKind::Crypto, openssl_error_text());
  cert->der_.resize(static_cast<std::size_t>(len));
  unsigned char* p = cert->der_.data();
  i2d_X509(x, &p);
  auto fp = fingerprint_of("sha-256", cert->der_);
  if (!fp) return std::unexpected(fp.error());
  cert->fingerprint_ = std::move(*fp);
  return cert;
}

}  // namespace peerlink::dtls
