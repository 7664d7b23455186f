// Our RTP and RTCP as tshark decodes them: the packets go into a pcap file and tshark's
// field output must show the fields we wrote.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/rtcp.hpp>
#include <peerlink/proto/rtp.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

#include "pcap_writer.hpp"

namespace peerlink::proto {
namespace {

// The fields() helper tells tshark to decode these two UDP ports as RTP and RTCP, so packets must
// be written with the matching destination port to be recognised.
constexpr std::uint16_t RTP_PORT = 5004;
constexpr std::uint16_t RTCP_PORT = 5005;
constexpr std::uint16_t SOURCE_PORT = 40000;

// The shell reports a nonzero status when the command cannot be found, so one comparison covers
// both a missing and a failing tshark.
bool have_tshark() {
  return std::system("tshark --version > /dev/null 2>&1") == 0;
}

// Gives each test its own temporary directory. A test writes its packets to pcap_path(), closes
// the writer, and then calls fields() as often as it needs, each call starting a new tshark on the
// same capture.
class TsharkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs, with dir_ empty.
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zarnu-rtp-pcap-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // dir_ is set after it has succeeded, which keeps TearDown from removing a directory this test
    // did not create.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string pcap_path() const { return (dir_ / "capture.pcap").string(); }

  // tshark's field output, one line per frame.
  std::vector<std::string> fields(const std::string& filter,
                                  const std::vector<std::string>& names) const {
    // The path and the filter stand between single quotes in a shell command, so neither may
    // contain one. A field that occurs several times in a frame gives all its values joined by
    // commas, and a missing field leaves its column empty.
    std::string command = "tshark -r '" + pcap_path() +
                          "' -d udp.port==" + std::to_string(RTP_PORT) +
                          ",rtp -d udp.port==" + std::to_string(RTCP_PORT) + ",rtcp -Y '" + filter +
                          "' -T fields -E 'separator=|' -E occurrence=a -E aggregator=,";
    for (const auto& n : names) command += " -e " + n;
    // Drops tshark's messages on stderr; a failure still shows through the exit status checked
    // below.
    command += " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return lines;
    std::string line;
    // c is an int so that EOF stays distinct from the byte 0xff.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    // pclose waits for tshark to end and returns its status, so a rejected field name or filter
    // fails the test and prints the command.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
  }

  std::filesystem::path dir_;
};

// The SSRC and the 20-byte payload are the same for every packet; the tests change what else they
// need on the returned packet.
rtp::Packet rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint8_t pt, bool marker) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0x11223344;
  p.header.payload_type = pt;
  p.header.marker = marker;
  p.payload = SharedBytes(std::vector<std::uint8_t>(20, 0xab));
  return p;
}

TEST_F(TsharkTest, DecodesOurRtpHeaders) {
  std::vector<rtp::Packet> packets;
  // Highest sequence number and a timestamp near the wrap: 0xfffffff0 must print as 4294967280,
  // not as a negative number.
  packets.push_back(rtp_packet(65535, 0xfffffff0, 111, true));
  packets.push_back(rtp_packet(0, 960, 102, false));
  // ID 3 fits the one-byte extension form, so the profile must read 0xbede with the two data bytes
  // 0102.
  ASSERT_TRUE(rtp::set_transport_cc(packets.back().header, 3, 0x0102));
  packets.push_back(rtp_packet(1, 1920, 45, true));
  packets.back().header.csrc = {0xcafe0001, 0xcafe0002};
  packets.back().padding_size = 4;
  // ID 200 is beyond the one-byte form, whose IDs end at 14, so the header has to switch to the
  // two-byte form with profile 0x1000.
  ASSERT_TRUE(packets.back().header.set_extension(200, std::vector<std::uint8_t>{1, 2, 3}));

  test::PcapWriter pcap(pcap_path());
  for (const auto& p : packets) {
    auto bytes = p.marshal();
    ASSERT_TRUE(bytes);
    pcap.write_udp(SOURCE_PORT, RTP_PORT, *bytes);
  }
  // tshark opens the file by its path in a separate process, so the writer has to finish with it
  // first.
  pcap.close();

  const auto lines =
      fields("rtp", {"rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.p_type", "rtp.marker",
                     "rtp.padding", "rtp.ext.profile", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data",
                     "rtp.csrc.item", "_ws.malformed"});
  // Stops the test on a wrong count, since the lines are indexed below. Columns follow the order
  // of the names above; the last, _ws.malformed, must be empty, which is why each expected row
  // ends in a bar.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "65535|4294967280|0x11223344|111|1|0|||||");
  EXPECT_EQ(lines[1], "0|960|0x11223344|102|0|0|0xbede|3|0102||");
  EXPECT_EQ(lines[2], "1|1920|0x11223344|45|1|1|0x1000|200|010203|0xcafe0001,0xcafe0002|");
}

TEST_F(TsharkTest, DecodesOurRtcpPackets) {
  std::vector<std::vector<rtcp::Packet>> compounds;
  compounds.push_back({rtcp::SenderReport{.ssrc = 0x11223344,
                                          .ntp_time = 0xe8d4a51000000000,
                                          .rtp_time = 90000,
                                          .packet_count = 7,
                                          .octet_count = 7000,
                                          .reports = {{.ssrc = 0x55667788, .fraction_lost = 51}},
                                          .profile_extensions = {}},
                       rtcp::SourceDescription::cname(0x11223344, "zarnu")});
  // 65537 is 0x10001: one wrap of the 16-bit sequence number in the upper half, which tshark shows
  // below as high_cycles 1, and sequence number 1 in the lower half.
  compounds.push_back({rtcp::ReceiverReport{
      .ssrc = 0x55667788,
      .reports = {{.ssrc = 0x11223344, .total_lost = 3, .last_sequence_number = 65537}},
      .profile_extensions = {}}});
  // 101 and 105 lie within 16 of 100 and become bits 0 and 4 of its mask, 0x0011. 300 is too far
  // away and starts a second pair with an empty mask.
  const std::vector<std::uint16_t> lost = {100, 101, 105, 300};
  compounds.push_back({rtcp::TransportLayerNack{0x55667788, 0x11223344,
                                                rtcp::nack_pairs_from_sequence_numbers(lost)}});
  compounds.push_back({rtcp::PictureLossIndication{0x55667788, 0x11223344}});
  // Four packets from number 10 on, of which three arrived, so there are three deltas in the same
  // order as the received statuses. Deltas travel in steps of 250 microseconds: 1000 is 4 steps,
  // and -250 needs the large form because the small one has no sign.
  compounds.push_back({rtcp::TransportLayerCc{
      .sender_ssrc = 0x55667788,
      .media_ssrc = 0x11223344,
      .base_sequence_number = 10,
      .packet_status_count = 4,
      .reference_time = 5,
      .fb_pkt_count = 9,
      .packet_chunks = {rtcp::StatusVectorChunk{
          true,
          {rtcp::PacketStatus::ReceivedSmallDelta, rtcp::PacketStatus::NotReceived,
           rtcp::PacketStatus::ReceivedLargeDelta, rtcp::PacketStatus::ReceivedSmallDelta}}},
      .recv_deltas = {{rtcp::PacketStatus::ReceivedSmallDelta, 1000},
                      {rtcp::PacketStatus::ReceivedLargeDelta, -250},
                      {rtcp::PacketStatus::ReceivedSmallDelta, 250}}}});
  compounds.push_back({rtcp::Goodbye{{0x11223344}, "bye"}});

  test::PcapWriter pcap(pcap_path());
  for (const auto& c : compounds) {
    auto bytes = rtcp::marshal_compound(c);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // One datagram per compound, so tshark sees six frames, the first of them holding two RTCP
    // packets.
    pcap.write_udp(SOURCE_PORT, RTCP_PORT, *bytes);
  }
  pcap.close();

  const auto lines =
      fields("rtcp", {"rtcp.pt", "rtcp.senderssrc", "rtcp.ssrc.identifier", "rtcp.mediassrc",
                      "rtcp.rtpfb.fmt", "rtcp.psfb.fmt", "rtcp.rtpfb.nack_pid",
                      "rtcp.rtpfb.nack_blp", "rtcp.sdes.text", "_ws.malformed"});
  ASSERT_EQ(lines.size(), 6u);
  // SDES and BYE sources show as identifiers too, the BYE reason as text.
  EXPECT_EQ(lines[0], "200,202|0x11223344|0x55667788,0x11223344||||||zarnu|");
  EXPECT_EQ(lines[1], "201|0x55667788|0x11223344|||||||");
  // tshark lists each pair's id and then the numbers of its bitmask.
  EXPECT_EQ(lines[2], "205|0x55667788||0x11223344|1||100,101,105,300|0x0011,0x0000||");
  EXPECT_EQ(lines[3], "206|0x55667788||0x11223344||1||||");
  EXPECT_EQ(lines[4], "205|0x55667788||0x11223344|15|||||");
  EXPECT_EQ(lines[5], "203||0x11223344||||||bye|");

  // The filter leaves the sender and the receiver report. The latter has no sender part, so its
  // first three columns are empty. Fraction lost is the raw byte: 51 stands for 51/256, about a
  // fifth.
  const auto report =
      fields("rtcp.pt == 200 || rtcp.pt == 201",
             {"rtcp.timestamp.rtp", "rtcp.sender.packetcount", "rtcp.sender.octetcount",
              "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr", "rtcp.ssrc.high_cycles"});
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0], "90000|7|7000|51|0|0");
  EXPECT_EQ(report[1], "|||0|3|1");

  // Picks the frame with feedback format 15. The last column is tshark's own complaint about the
  // transport feedback and must stay empty.
  const auto twcc = fields("rtcp.rtpfb.fmt == 15",
                           {"rtcp.rtpfb.transportcc.baseseq", "rtcp.rtpfb.transportcc.statuscount",
                            "rtcp.rtpfb.transportcc.reftime", "rtcp.rtpfb.transportcc.pktcount",
                            "rtcp.rtpfb.transportcc_bad"});
  ASSERT_EQ(twcc.size(), 1u);
  EXPECT_EQ(twcc[0], "10|4|5|9|");
}

}  // namespace
}  // namespace peerlink::proto
