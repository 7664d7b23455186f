// SRTP protection profiles and the keying material DTLS exports for them
// ("EXTRACTOR-dtls_srtp", RFC 5764 4.2): client key, server key, client salt, server salt.
// Key bytes are wiped when they go and never appear in a debug form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <peerlink/dtls/error.hpp>

namespace peerlink::srtp {

using dtls::Error;
using dtls::ErrorKind;
using dtls::Result;

// The DTLS-SRTP profile numbers.
enum class Profile : std::uint16_t { Aes128CmSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };

// "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM".
std::string_view profile_name(Profile profile);
std::optional<Profile> profile_from_id(std::uint16_t id);
std::size_t key_length(Profile profile);   // 16 for both
std::size_t salt_length(Profile profile);  // 14 (CM) or 12 (GCM)
// Both keys and both salts: 60 or 56 bytes.
std::size_t keying_material_length(Profile profile);

// Secret bytes that are wiped on destruction.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool operator==(const SecretBytes&) const = default;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// One direction's master key followed by its master salt, as libsrtp2 takes it.
struct MasterKey {
  Profile profile = Profile::Aes128CmSha1_80;
  SecretBytes key_and_salt;

  bool operator==(const MasterKey&) const = default;
  std::string debug() const;  // "MasterKey { profile: ..., key: <redacted> }"
};

class KeyingMaterial {
 public:
  // Fails unless `exported` has keying_material_length(profile) bytes.
  static Result<KeyingMaterial> from_exported(Profile profile,
                                              std::span<const std::uint8_t> exported);

  Profile profile() const { return profile_; }
  std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }
  MasterKey client_master() const;
  MasterKey server_master() const;

  bool operator==(const KeyingMaterial&) const = default;
  std::string debug() const;  // "KeyingMaterial { profile: ..., bytes: <redacted> }"

 private:
  KeyingMaterial(Profile profile, SecretBytes bytes)
      : profile_(profile), bytes_(std::move(bytes)) {}
  Profile profile_;
  SecretBytes bytes_;
};

}  // namespace peerlink::srtp
