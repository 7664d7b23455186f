#include <peerlink/srtp/keying.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace peerlink::srtp {

std::string_view profile_name(Profile profile) {
  switch (profile) {
    case Profile::Aes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case Profile::AeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

std::optional<Profile> profile_from_id(std::uint16_t id) {
  if (id == 0x0001) return Profile::Aes128CmSha1_80;
  if (id == 0x0007) return Profile::AeadAes128Gcm;
  return std::nullopt;
}

std::size_t key_length(Profile) {
  return 16;
}

std::size_t salt_length(Profile profile) {
  return profile == Profile::AeadAes128Gcm ? 12 : 14;
}

std::size_t keying_material_length(Profile profile) {
  return 2 * (key_length(profile) + salt_length(profile));
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

std::string MasterKey::debug() const {
  return fmt::format("MasterKey {{ profile: {}, key: <redacted> }}", profile_name(profile));
}

Result<KeyingMaterial> KeyingMaterial::from_exported(Profile profile,
                                                     std::span<const std::uint8_t> exported) {
  if (exported.size() != keying_material_length(profile)) {
    return dtls::fail(ErrorKind::KeyingMaterial,
                      fmt::format("{} bytes for {}", exported.size(), profile_name(profile)));
  }
  return KeyingMaterial(profile, SecretBytes(exported));
}

namespace {

MasterKey master_of(Profile profile, std::span<const std::uint8_t> all, bool client) {
  const std::size_t k = key_length(profile);
  const std::size_t s = salt_length(profile);
  std::vector<std::uint8_t> out;
  out.reserve(k + s);
  const auto key = all.subspan(client ? 0 : k, k);
  const auto salt = all.subspan(2 * k + (client ? 0 : s), s);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), salt.begin(), salt.end());
  MasterKey m{profile, SecretBytes(out)};
  OPENSSL_cleanse(out.data(), out.size());
  return m;
}

}  // namespace

MasterKey KeyingMaterial::client_master() const {
  return master_of(profile_, bytes_.bytes(), true);
}

MasterKey KeyingMaterial::server_master() const {
  return master_of(profile_, bytes_.bytes(), false);
}

std::string KeyingMaterial::debug() const {
  return fmt::format("KeyingMaterial {{ profile: {}, bytes: <redacted> }}", profile_name(profile_));
}

}  // namespace peerlink::srtp
