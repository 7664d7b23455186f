// SRTP protect then unprotect of one packet (200 and 1,200 bytes, both profiles), in ns
// per packet, beside the reference: one EVP AES-128-GCM encryption and decryption (with
// tag check) over the same bytes. Ratio = BM_SrtpRoundTrip / BM_EvpGcmReference.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include <peerlink/srtp/session.hpp>

namespace {

namespace srtp = peerlink::srtp;

std::vector<std::uint8_t> rtp(std::size_t size, std::uint16_t seq) {
  std::vector<std::uint8_t> p(size, 0x5a);
  p[0] = 0x80;
  p[1] = 111;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[8] = 0x12;
  p[11] = 0x34;
  return p;
}

void BM_SrtpRoundTrip(benchmark::State& state) {
  const auto profile =
      state.range(0) ? srtp::Profile::AeadAes128Gcm : srtp::Profile::Aes128CmSha1_80;
  const auto size = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> key(srtp::key_length(profile) + srtp::salt_length(profile), 0x42);
  const srtp::MasterKey master{profile, srtp::SecretBytes(key)};
  auto tx = srtp::Session::create(master, master).value();
  auto rx = srtp::Session::create(master, master).value();
  std::vector<std::uint8_t> packet;
  packet.reserve(size + 64);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    packet = rtp(size, seq++);
    if (!tx.protect_rtp(packet) || !rx.unprotect_rtp(packet)) throw std::runtime_error("srtp");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetLabel(std::string(srtp::profile_name(profile)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_EvpGcmReference(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  const std::uint8_t key[16] = {0x42};
  std::uint8_t iv[12] = {0x42};
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> out(size + 16);
  std::vector<std::uint8_t> back(size);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    packet = rtp(size, seq);
    iv[11] = static_cast<std::uint8_t>(seq++);
    int n = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, nullptr, &n, packet.data(), 12);
    EVP_EncryptUpdate(enc, out.data(), &n, packet.data() + 12, static_cast<int>(size - 12));
    EVP_EncryptFinal_ex(enc, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size - 12);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, nullptr, &n, packet.data(), 12);
    EVP_DecryptUpdate(dec, back.data(), &n, out.data(), static_cast<int>(size - 12));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, out.data() + size - 12);
    if (EVP_DecryptFinal_ex(dec, back.data() + n, &n) != 1) throw std::runtime_error("gcm");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

// {profile: 0 AES-CM/HMAC-SHA1-80, 1 AEAD-AES-128-GCM} x {packet bytes}
BENCHMARK(BM_SrtpRoundTrip)->ArgsProduct({{0, 1}, {200, 1200}});
BENCHMARK(BM_EvpGcmReference)->ArgsProduct({{1}, {200, 1200}});
