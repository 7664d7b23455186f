// Our endpoint against openssl s_server (our client role) and s_client (our server role)
// over loopback UDP: the handshake completes and our exported SRTP keying material is
// the one openssl prints.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pair.hpp"
#include "real.hpp"

namespace peerlink::dtls::test {
namespace {

using real::Clock;

struct OpensslPeer {
  real::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  Fingerprint fingerprint;

  OpensslPeer() {
    const int rc = real::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                              "-subj", "/CN=oracle", "-days", "1"});
    if (rc != 0) throw std::runtime_error("openssl req failed; is openssl installed?");
    FILE* f = std::fopen(cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    fingerprint = fingerprint_of("sha-256", std::span<const std::uint8_t>(der, len)).value();
    OPENSSL_free(der);
    X509_free(x);
  }
};

// The word after `prefix` in openssl's output, or empty.
std::string word_after(const std::string& output, const std::string& prefix) {
  const auto at = output.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  const auto end = output.find_first_of(" \r\n", start);
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The hex after "Keying material: " in openssl's output, as bytes.
std::vector<std::uint8_t> printed_keying_material(const std::string& output) {
  const std::string h = word_after(output, "Keying material: ");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The port of "ACCEPT 127.0.0.1:<port>", or 0.
std::uint16_t accept_port(const std::string& output) {
  const std::string p = word_after(output, "ACCEPT 127.0.0.1:");
  return p.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(p));
}

// Drives `session` on `socket` against a peer at `peer_port` (0: learnt from the first
// datagram) by the steady clock, until it connects or `limit` passes.
void drive(Session& session, real::UdpSocket& socket, std::uint16_t peer_port,
           std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (session.state() == SessionState::Connecting && Clock::now() < end) {
    while (auto d = session.poll_transmit()) {
      if (peer_port) socket.send_to(*d, peer_port);
    }
    if (auto got = socket.recv(std::chrono::milliseconds(10))) {
      peer_port = got->second;
      session.handle_read(got->first, Clock::now());
    }
    if (auto at = session.poll_timeout(); at && *at <= Clock::now()) {
      session.handle_timeout(Clock::now());
    }
  }
  while (auto d = session.poll_transmit()) {
    if (peer_port) socket.send_to(*d, peer_port);
  }
}

TEST(DtlsOpensslOracle, OurClientAgainstSServer) {
  OpensslPeer peer;
  real::Child server({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert",
                      peer.cert, "-key", peer.key, "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                      "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
  ASSERT_TRUE(server.wait_for("ACCEPT", 5000ms)) << server.output();
  const auto port = accept_port(server.output());
  ASSERT_NE(port, 0) << server.output();

  real::UdpSocket socket;
  auto session =
      Session::create({.role = Role::Client, .certificate = new_certificate()}, Clock::now())
          .value();
  session.set_remote_fingerprints({peer.fingerprint}, Clock::now());
  drive(session, socket, port, 5000ms);
  ASSERT_EQ(session.state(), SessionState::Connected);
  ASSERT_TRUE(session.keying_material());
  EXPECT_EQ(session.keying_material()->profile(), srtp::Profile::Aes128CmSha1_80);

  ASSERT_TRUE(server.wait_for("Keying material: ", 5000ms)) << server.output();
  const auto theirs = printed_keying_material(server.output());
  const auto ours = session.keying_material()->bytes();
  EXPECT_EQ(theirs, std::vector<std::uint8_t>(ours.begin(), ours.end()));
}

TEST(DtlsOpensslOracle, OurServerAgainstSClient) {
  OpensslPeer peer;
  real::UdpSocket socket;
  auto session =
      Session::create({.role = Role::Server, .certificate = new_certificate()}, Clock::now())
          .value();
  session.set_remote_fingerprints({peer.fingerprint}, Clock::now());
  real::Child client({"openssl", "s_client", "-dtls1_2", "-connect",
                      "127.0.0.1:" + std::to_string(socket.port()), "-cert", peer.cert, "-key",
                      peer.key, "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport",
                      "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"});
  drive(session, socket, 0, 5000ms);
  ASSERT_EQ(session.state(), SessionState::Connected) << client.output();
  ASSERT_TRUE(session.keying_material());

  ASSERT_TRUE(client.wait_for("Keying material: ", 5000ms)) << client.output();
  const auto theirs = printed_keying_material(client.output());
  const auto ours = session.keying_material()->bytes();
  EXPECT_EQ(theirs, std::vector<std::uint8_t>(ours.begin(), ours.end()));
}

// openssl's certificate is not the one signalled: our client refuses it.
TEST(DtlsOpensslOracle, AnotherCertificateFails) {
  OpensslPeer peer;
  real::Child server({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert",
                      peer.cert, "-key", peer.key, "-use_srtp", "SRTP_AES128_CM_SHA1_80"});
  ASSERT_TRUE(server.wait_for("ACCEPT", 5000ms));
  const auto port = accept_port(server.output());
  ASSERT_NE(port, 0) << server.output();
  real::UdpSocket socket;
  auto session =
      Session::create({.role = Role::Client, .certificate = new_certificate()}, Clock::now())
          .value();
  session.set_remote_fingerprints({new_certificate()->fingerprint()}, Clock::now());
  drive(session, socket, port, 5000ms);
  EXPECT_EQ(session.state(), SessionState::Failed);
  EXPECT_FALSE(session.keying_material());
}

}  // namespace
}  // namespace peerlink::dtls::test
