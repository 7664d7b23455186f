// A minimal pcap file writer for the codec tests: each datagram becomes one Ethernet
// frame with IPv4 and UDP between two fixed addresses.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace peerlink::proto::test {

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : out_(path, std::ios::binary) {
    put32(0xA1B2C3D4);  // microsecond timestamps, written in host order
    put16(2);
    put16(4);
    put32(0);      // thiszone
    put32(0);      // sigfigs
    put32(65535);  // snaplen
    put32(1);      // LINKTYPE_ETHERNET
  }

  bool ok() const { return out_.good(); }

  // 10.0.0.1 → 10.0.0.2, from source_port to destination_port.
  void write_udp(std::uint16_t source_port, std::uint16_t destination_port,
                 std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    // Ethernet: destination, source, IPv4.
    for (std::uint8_t b : {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1}) frame.push_back(b);
    be16(frame, 0x0800);
    const std::size_t ip = frame.size();
    const auto total = static_cast<std::uint16_t>(20 + 8 + payload.size());
    frame.push_back(0x45);
    frame.push_back(0);
    be16(frame, total);
    be16(frame, ++ip_id_);
    be16(frame, 0x4000);  // don't fragment
    frame.push_back(64);  // TTL
    frame.push_back(17);  // UDP
    be16(frame, 0);       // checksum, filled below
    for (std::uint8_t b : {10, 0, 0, 1, 10, 0, 0, 2}) frame.push_back(b);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += frame[ip + i] << 8 | frame[ip + i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    frame[ip + 10] = static_cast<std::uint8_t>(checksum >> 8);
    frame[ip + 11] = static_cast<std::uint8_t>(checksum);
    be16(frame, source_port);
    be16(frame, destination_port);
    be16(frame, static_cast<std::uint16_t>(8 + payload.size()));
    be16(frame, 0);  // no UDP checksum (allowed over IPv4)
    frame.insert(frame.end(), payload.begin(), payload.end());

    ++seconds_;
    put32(seconds_);
    put32(0);
    put32(static_cast<std::uint32_t>(frame.size()));
    put32(static_cast<std::uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char*>(frame.data()),
               static_cast<std::streamsize>(frame.size()));
  }

  void close() { out_.close(); }

 private:
  static void be16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
  }
  void put16(std::uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
  void put32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }

  std::ofstream out_;
  std::uint16_t ip_id_ = 0;
  std::uint32_t seconds_ = 1700000000;
};

}  // namespace peerlink::proto::test
