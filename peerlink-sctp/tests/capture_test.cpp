// tshark decodes a capture of one link: the DTLS handshake, and with the test key log the
// SCTP inside it and the DCEP open of a channel.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "link.hpp"
#include "real.hpp"

namespace peerlink::sctp::test {
namespace {

// A pcap of raw IPv4 packets between 10.0.0.1 (client) and 10.0.0.2: UDP datagrams
// between ports 5001 and 5002, or SCTP packets as they are.
class PcapWriter {
 public:
  PcapWriter(const std::string& path, bool udp) : out_(path, std::ios::binary), udp_(udp) {
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // LINKTYPE_RAW
  }

  void write(bool from_client, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p;
    const std::size_t total = (udp_ ? 28 : 20) + payload.size();
    const std::uint8_t src = from_client ? 1 : 2;
    const std::uint8_t dst = from_client ? 2 : 1;
    p = {0x45,
         0,
         static_cast<std::uint8_t>(total >> 8),
         static_cast<std::uint8_t>(total),
         0,
         0,
         0,
         0,
         64,
         static_cast<std::uint8_t>(udp_ ? 17 : 132),
         0,
         0,
         10,
         0,
         0,
         src,
         10,
         0,
         0,
         dst};
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    const std::uint16_t sport = from_client ? 5001 : 5002;
    const std::uint16_t dport = from_client ? 5002 : 5001;
    const std::size_t ulen = 8 + payload.size();
    if (udp_) {
      const int udp[] = {sport >> 8,
                         sport & 0xff,
                         dport >> 8,
                         dport & 0xff,
                         static_cast<int>(ulen >> 8),
                         static_cast<int>(ulen & 0xff),
                         0,
                         0};
      for (int b : udp) p.push_back(static_cast<std::uint8_t>(b));
    }
    p.insert(p.end(), payload.begin(), payload.end());
    ++seconds_;
    put32(seconds_);
    put32(0);
    put32(static_cast<std::uint32_t>(p.size()));
    put32(static_cast<std::uint32_t>(p.size()));
    out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    out_.flush();
  }

 private:
  void put32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void put16(std::uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
  std::ofstream out_;
  bool udp_;
  std::uint32_t seconds_ = 1'700'000'000;
};

TEST(SctpCapture, TsharkDecodesDtlsSctpAndTheDcepOpen) {
  dtls::real::TempDir dir;
  const std::string dtls_pcap = (dir.path() / "dtls.pcap").string();
  const std::string sctp_pcap = (dir.path() / "sctp.pcap").string();
  const std::string keys = (dir.path() / "keys.txt").string();
  std::ofstream keylog(keys);
  PcapWriter dtls_writer(dtls_pcap, true);
  PcapWriter sctp_writer(sctp_pcap, false);
  Link link(
      {.dtls_client = true}, {.dtls_client = false},
      [&](std::string_view line) { keylog << line << "\n"
                                          << std::flush; },
      [&](bool from_client, const std::vector<std::uint8_t>& d) {
        dtls_writer.write(from_client, d);
      });
  link.sctp_tap = [&](bool from_client, const std::vector<std::uint8_t>& p) {
    sctp_writer.write(from_client, p);
  };
  ASSERT_TRUE(link.establish());
  ASSERT_TRUE(link.client.assoc.open_channel({.label = "zarnu-capture"}, link.now()));
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  keylog.close();

  auto tshark = [&](const std::string& args) {
    const std::string out = (dir.path() / "out.txt").string();
    const std::string cmd = "tshark " + args + " > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "tshark failed; is it installed?";
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // DTLS with the key log: the handshake, and application data decrypted.
  const std::string dtls = tshark("-r '" + dtls_pcap + "' -o 'tls.keylog_file:" + keys +
                                  "' -d udp.port==5001,dtls -V -x");
  EXPECT_NE(dtls.find("Datagram Transport Layer Security"), std::string::npos);
  EXPECT_NE(dtls.find("Client Hello"), std::string::npos);
  EXPECT_NE(dtls.find("use_srtp"), std::string::npos);
  EXPECT_NE(dtls.find("Decrypted DTLS"), std::string::npos);
  // Wireshark 4.0 has no SCTP under DTLS: the same link's SCTP packets, as IP/SCTP.
  const std::string sctp = tshark("-r '" + sctp_pcap + "' -V");
  EXPECT_NE(sctp.find("Stream Control Transmission Protocol"), std::string::npos);
  EXPECT_NE(sctp.find("INIT chunk"), std::string::npos);
  EXPECT_NE(sctp.find("WebRTC Datachannel Protocol"), std::string::npos);
  EXPECT_NE(sctp.find("DATA_CHANNEL_OPEN"), std::string::npos) << sctp.substr(0, 2000);
  EXPECT_NE(sctp.find("zarnu-capture"), std::string::npos);
}

}  // namespace
}  // namespace peerlink::sctp::test
