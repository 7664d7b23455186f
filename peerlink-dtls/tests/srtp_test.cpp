// SRTP and SRTCP: keyed from a DTLS pair both ways, tampering and replays dropped and
// counted; and the RFC 7714 and RFC 3711 vectors, through a reference transform built
// from EVP that first reproduces the RFC's bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <peerlink/srtp/session.hpp>

#include "pair.hpp"

namespace peerlink::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
  Bytes p{0x80,
          111,
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          0,
          0,
          0x12,
          0x34,
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
  return p;
}

// A receiver report with no blocks from `ssrc`.
Bytes rtcp_packet(std::uint32_t ssrc) {
  return {0x80,
          201,
          0,
          1,
          static_cast<std::uint8_t>(ssrc >> 24),
          static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8),
          static_cast<std::uint8_t>(ssrc)};
}

struct Link {
  Session client;
  Session server;
};

Link keyed_link() {
  dtls::test::Pair p;
  p.exchange_fingerprints();
  p.pump();
  const auto& c = p.client.keying_material();
  const auto& s = p.server.keying_material();
  if (!c || !s) throw std::runtime_error("no keys");
  return {Session::create(*c, true).value(), Session::create(*s, false).value()};
}

bool nss_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libsoftokn3") != std::string::npos) return true;
  return false;
}

// The crypto back-end stays up between connections: a link's sessions going does not
// shut it down, so the next connection's first session does not start it again.
TEST(SrtpLibrary, TheCryptoBackEndOutlivesTheLastSession) {
  ASSERT_TRUE(prepare_library());
  {
    auto link = keyed_link();
    if (!nss_loaded()) GTEST_SKIP() << "this libsrtp2 does not run on NSS";
  }
  EXPECT_TRUE(nss_loaded());
}

TEST(SrtpLink, BothWaysRtpAndRtcp) {
  auto link = keyed_link();
  EXPECT_EQ(link.client.profile(), Profile::AeadAes128Gcm);
  for (auto [from, to] : {std::pair{&link.client, &link.server}, {&link.server, &link.client}}) {
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
      const Bytes plain = rtp_packet(seq, 0xdecafbad, 160);
      Bytes wire = plain;
      ASSERT_TRUE(from->protect_rtp(wire));
      EXPECT_EQ(wire.size(), plain.size() + 16);
      EXPECT_NE(wire, plain);
      ASSERT_TRUE(to->unprotect_rtp(wire));
      EXPECT_EQ(wire, plain);
    }
    const Bytes report = rtcp_packet(0xdecafbad);
    Bytes wire = report;
    ASSERT_TRUE(from->protect_rtcp(wire));
    ASSERT_TRUE(to->unprotect_rtcp(wire));
    EXPECT_EQ(wire, report);
  }
}

// A flipped byte anywhere and a replay are refused, and each kind is counted.
TEST(SrtpLink, TamperedAndReplayedPacketsAreDroppedAndCounted) {
  auto link = keyed_link();
  Bytes wire = rtp_packet(10, 1, 100);
  ASSERT_TRUE(link.client.protect_rtp(wire));
  for (std::size_t at : {std::size_t{1}, std::size_t{20}, wire.size() - 1}) {
    Bytes bad = wire;
    bad[at] ^= 0x01;
    auto r = link.server.unprotect_rtp(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, dtls::ErrorKind::SrtpAuth);
  }
  Bytes good = wire;
  ASSERT_TRUE(link.server.unprotect_rtp(good));
  Bytes again = wire;
  EXPECT_EQ(link.server.unprotect_rtp(again).error().kind, dtls::ErrorKind::SrtpReplay);

  Bytes rtcp = rtcp_packet(1);
  ASSERT_TRUE(link.client.protect_rtcp(rtcp));
  Bytes bad_rtcp = rtcp;
  bad_rtcp[5] ^= 0x80;
  EXPECT_EQ(link.server.unprotect_rtcp(bad_rtcp).error().kind, dtls::ErrorKind::SrtpAuth);
  Bytes ok_rtcp = rtcp;
  ASSERT_TRUE(link.server.unprotect_rtcp(ok_rtcp));
  EXPECT_EQ(link.server.unprotect_rtcp(rtcp).error().kind, dtls::ErrorKind::SrtpReplay);

  Bytes short_packet{0x80, 1, 2};
  EXPECT_EQ(link.server.unprotect_rtp(short_packet).error().kind, dtls::ErrorKind::SrtpMalformed);

  const auto& st = link.server.stats();
  EXPECT_EQ(st.rtp_auth_failures, 3u);
  EXPECT_EQ(st.rtp_replays, 1u);
  EXPECT_EQ(st.rtcp_auth_failures, 1u);
  EXPECT_EQ(st.rtcp_replays, 1u);
  EXPECT_EQ(st.malformed, 1u);
}

// NACK answers resend the same packet: the sender protects it again to the same bytes.
TEST(SrtpLink, ExactResendsAreProtectedAgain) {
  auto link = keyed_link();
  const Bytes plain = rtp_packet(77, 5, 50);
  Bytes first = plain;
  Bytes second = plain;
  ASSERT_TRUE(link.client.protect_rtp(first));
  ASSERT_TRUE(link.client.protect_rtp(second));
  EXPECT_EQ(first, second);
}

// Packets older than the replay window are refused; within it, late ones pass.
TEST(SrtpLink, ReplayWindowSpans2048Packets) {
  auto link = keyed_link();
  std::vector<Bytes> sent;
  for (std::uint16_t seq = 0; seq < 2100; ++seq) {
    Bytes w = rtp_packet(seq, 9, 10);
    ASSERT_TRUE(link.client.protect_rtp(w));
    sent.push_back(std::move(w));
  }
  Bytes newest = sent.back();
  ASSERT_TRUE(link.server.unprotect_rtp(newest));
  Bytes inside = sent[2099 - 2000];
  EXPECT_TRUE(link.server.unprotect_rtp(inside));
  Bytes outside = sent[2099 - 2060];
  EXPECT_EQ(link.server.unprotect_rtp(outside).error().kind, dtls::ErrorKind::SrtpReplay);
}

TEST(SrtpKeying, SplitsClientAndServerKeysAndSalts) {
  Bytes exported(60);
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = static_cast<std::uint8_t>(i);
  auto m = KeyingMaterial::from_exported(Profile::Aes128CmSha1_80, exported).value();
  auto expect = [&](std::size_t key_at, std::size_t salt_at) {
    Bytes out(exported.begin() + key_at, exported.begin() + key_at + 16);
    out.insert(out.end(), exported.begin() + salt_at, exported.begin() + salt_at + 14);
    return out;
  };
  auto bytes = [](const MasterKey& k) {
    return Bytes(k.key_and_salt.bytes().begin(), k.key_and_salt.bytes().end());
  };
  EXPECT_EQ(bytes(m.client_master()), expect(0, 32));
  EXPECT_EQ(bytes(m.server_master()), expect(16, 46));
  EXPECT_FALSE(KeyingMaterial::from_exported(Profile::AeadAes128Gcm, exported));
  EXPECT_EQ(m.client_master().debug(),
            "MasterKey { profile: SRTP_AES128_CM_SHA1_80, key: <redacted> }");
}

// --- Reference transforms over EVP ---

Bytes aes_ctr(const Bytes& key, const Bytes& iv16, const Bytes& in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv16.data());
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// RFC 3711 4.3.1 with a key derivation rate of 0 and index 0: AES-CM keystream under the
// master key, IV = (salt XOR label at byte 7) * 2^16. A 12-byte salt is padded with zeros.
Bytes derive(const Bytes& master_key, Bytes master_salt, std::uint8_t label, std::size_t n) {
  master_salt.resize(14, 0);
  Bytes iv = master_salt;
  iv[7] ^= label;
  iv.resize(16, 0);
  return aes_ctr(master_key, iv, Bytes(n, 0));
}

// RFC 7714 SRTP: IV = salt XOR (00 00 | SSRC | ROC | SEQ); AAD the header; tag appended.
Bytes gcm_srtp(const Bytes& key, const Bytes& salt, const Bytes& packet, std::uint32_t roc = 0) {
  Bytes iv(12, 0);
  std::copy(packet.begin() + 8, packet.begin() + 12, iv.begin() + 2);
  iv[6] = static_cast<std::uint8_t>(roc >> 24);
  iv[7] = static_cast<std::uint8_t>(roc >> 16);
  iv[8] = static_cast<std::uint8_t>(roc >> 8);
  iv[9] = static_cast<std::uint8_t>(roc);
  iv[10] = packet[2];
  iv[11] = packet[3];
  for (std::size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
  Bytes out(packet.begin(), packet.begin() + 12);
  Bytes ct(packet.size() - 12);
  Bytes tag(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, nullptr, &n, packet.data(), 12);
  EVP_EncryptUpdate(c, ct.data(), &n, packet.data() + 12, static_cast<int>(ct.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  out.insert(out.end(), ct.begin(), ct.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// RFC 3711 AES-CM with HMAC-SHA1-80: payload XOR keystream at
// IV = (salt * 2^16) XOR (SSRC * 2^64) XOR (index * 2^16); tag over packet | ROC.
Bytes cm_srtp(const Bytes& key, const Bytes& salt, const Bytes& auth, const Bytes& packet) {
  Bytes iv(16, 0);
  std::copy(salt.begin(), salt.end(), iv.begin());
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= packet[8 + i];
  iv[12] ^= packet[2];
  iv[13] ^= packet[3];
  Bytes out(packet.begin(), packet.begin() + 12);
  const Bytes ks = aes_ctr(key, iv, Bytes(packet.begin() + 12, packet.end()));
  out.insert(out.end(), ks.begin(), ks.end());
  Bytes mac_in = out;
  mac_in.insert(mac_in.end(), {0, 0, 0, 0});
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), auth.data(), static_cast<int>(auth.size()), mac_in.data(), mac_in.size(), mac,
       &len);
  out.insert(out.end(), mac, mac + 10);
  return out;
}

// RFC 7714 16.1.1: the reference transform gives the RFC's packet.
TEST(SrtpVectors, Rfc7714PacketByteForByte) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes salt = hex("517569642070726f2071756f");
  Bytes plain = hex("8040f17b8041f8d35501a0b2");
  const std::string text = "Gallia est omnis divisa in partes tres";
  plain.insert(plain.end(), text.begin(), text.end());
  const Bytes expected =
      hex("8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b"
          "36de3adf8833899d7f27beb16a9152cf765ee4390cce");
  EXPECT_EQ(gcm_srtp(key, salt, plain), expected);
}

// RFC 3711 B.3: the reference key derivation gives the RFC's session keys.
TEST(SrtpVectors, Rfc3711KeyDerivation) {
  const Bytes mk = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes ms = hex("0EC675AD498AFEEBB6960B3AABE6");
  EXPECT_EQ(derive(mk, ms, 0, 16), hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(derive(mk, ms, 2, 14), hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(derive(mk, ms, 1, 20), hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
}

MasterKey master(Profile profile, const Bytes& key, const Bytes& salt) {
  Bytes all = key;
  all.insert(all.end(), salt.begin(), salt.end());
  return MasterKey{profile, SecretBytes(all)};
}

// RFC 3711 B.3's master key through our session, both profiles: protect gives the
// reference bytes under the derived keys, and unprotect turns them back.
TEST(SrtpVectors, Rfc3711MasterKeyThroughProtectAndUnprotect) {
  const Bytes mk = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes ms14 = hex("0EC675AD498AFEEBB6960B3AABE6");
  const Bytes ms12(ms14.begin(), ms14.begin() + 12);
  Bytes plain = hex("8040f17b8041f8d35501a0b2");
  const std::string text = "Gallia est omnis divisa in partes tres";
  plain.insert(plain.end(), text.begin(), text.end());

  struct Case {
    Profile profile;
    Bytes salt;
  };
  for (const auto& c : {Case{Profile::Aes128CmSha1_80, ms14}, Case{Profile::AeadAes128Gcm, ms12}}) {
    SCOPED_TRACE(std::string(profile_name(c.profile)));
    const MasterKey m = master(c.profile, mk, c.salt);
    auto tx = Session::create(m, m).value();
    auto rx = Session::create(m, m).value();
    const Bytes key = derive(mk, c.salt, 0, 16);
    const Bytes salt = derive(mk, c.salt, 2, salt_length(c.profile));
    const Bytes expected = c.profile == Profile::AeadAes128Gcm
                               ? gcm_srtp(key, salt, plain)
                               : cm_srtp(key, salt, derive(mk, c.salt, 1, 20), plain);
    Bytes wire = plain;
    ASSERT_TRUE(tx.protect_rtp(wire));
    EXPECT_EQ(wire, expected);
    ASSERT_TRUE(rx.unprotect_rtp(wire));
    EXPECT_EQ(wire, plain);
  }
}

// RFC 7714 9.1 SRTCP: IV = salt XOR (00 00 | SSRC | 00 00 | 0 | index); AAD the 8-byte
// header and E | index; ciphertext, tag, then E | index appended.
Bytes gcm_srtcp(const Bytes& key, const Bytes& salt, const Bytes& packet, std::uint32_t index) {
  const std::uint32_t e_index = 0x80000000u | index;
  const Bytes trailer{static_cast<std::uint8_t>(e_index >> 24),
                      static_cast<std::uint8_t>(e_index >> 16),
                      static_cast<std::uint8_t>(e_index >> 8), static_cast<std::uint8_t>(e_index)};
  Bytes iv(12, 0);
  std::copy(packet.begin() + 4, packet.begin() + 8, iv.begin() + 2);
  iv[8] = static_cast<std::uint8_t>(index >> 24);
  iv[9] = static_cast<std::uint8_t>(index >> 16);
  iv[10] = static_cast<std::uint8_t>(index >> 8);
  iv[11] = static_cast<std::uint8_t>(index);
  for (std::size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
  Bytes aad(packet.begin(), packet.begin() + 8);
  aad.insert(aad.end(), trailer.begin(), trailer.end());
  Bytes ct(packet.size() - 8);
  Bytes tag(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, packet.data() + 8, static_cast<int>(ct.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  Bytes out(packet.begin(), packet.begin() + 8);
  out.insert(out.end(), ct.begin(), ct.end());
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// RFC 3711 3.4 SRTCP with AES-CM and HMAC-SHA1-80: IV = (salt * 2^16) XOR (SSRC * 2^64)
// XOR (index * 2^16); E | index, then the tag over everything before it.
Bytes cm_srtcp(const Bytes& key, const Bytes& salt, const Bytes& auth, const Bytes& packet,
               std::uint32_t index) {
  Bytes iv(16, 0);
  std::copy(salt.begin(), salt.end(), iv.begin());
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= packet[4 + i];
  iv[10] ^= static_cast<std::uint8_t>(index >> 24);
  iv[11] ^= static_cast<std::uint8_t>(index >> 16);
  iv[12] ^= static_cast<std::uint8_t>(index >> 8);
  iv[13] ^= static_cast<std::uint8_t>(index);
  Bytes out(packet.begin(), packet.begin() + 8);
  const Bytes ks = aes_ctr(key, iv, Bytes(packet.begin() + 8, packet.end()));
  out.insert(out.end(), ks.begin(), ks.end());
  const std::uint32_t e_index = 0x80000000u | index;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(e_index >> shift));
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), auth.data(), static_cast<int>(auth.size()), out.data(), out.size(), mac, &len);
  out.insert(out.end(), mac, mac + 10);
  return out;
}

// SRTCP under RFC 3711 B.3's master key, both profiles: our session's packets are the
// reference transform's under the SRTCP keys (labels 3, 4, 5); libsrtp2 numbers the
// first packet 1.
TEST(SrtpVectors, SrtcpThroughProtectAndUnprotect) {
  const Bytes mk = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const Bytes ms14 = hex("0EC675AD498AFEEBB6960B3AABE6");
  const Bytes ms12(ms14.begin(), ms14.begin() + 12);
  // A sender report with one report block.
  const Bytes plain =
      hex("80c8000cdecafbadd8f7ab2e6c8b43950000c3500000002a00002ee0"
          "1234567800000001000000020000000300000004000000050000");
  for (Profile profile : {Profile::Aes128CmSha1_80, Profile::AeadAes128Gcm}) {
    SCOPED_TRACE(std::string(profile_name(profile)));
    const Bytes& ms = profile == Profile::AeadAes128Gcm ? ms12 : ms14;
    const MasterKey m = master(profile, mk, ms);
    auto tx = Session::create(m, m).value();
    auto rx = Session::create(m, m).value();
    const Bytes key = derive(mk, ms, 3, 16);
    const Bytes salt = derive(mk, ms, 5, salt_length(profile));
    for (std::uint32_t index = 1; index <= 2; ++index) {
      const Bytes expected = profile == Profile::AeadAes128Gcm
                                 ? gcm_srtcp(key, salt, plain, index)
                                 : cm_srtcp(key, salt, derive(mk, ms, 4, 20), plain, index);
      Bytes wire = plain;
      ASSERT_TRUE(tx.protect_rtcp(wire));
      EXPECT_EQ(wire, expected) << index;
      ASSERT_TRUE(rx.unprotect_rtcp(wire));
      EXPECT_EQ(wire, plain);
    }
  }
}

}  // namespace
}  // namespace peerlink::srtp
