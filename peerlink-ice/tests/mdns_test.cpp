#include <algorithm>

#include <gtest/gtest.h>

#include <peerlink/ice/mdns.hpp>
#include <peerlink/proto/mdns.hpp>

#include "support.hpp"

namespace peerlink::ice::test {
namespace {

namespace wire = proto::mdns;
using mdns::MdnsService;

TEST(MdnsName, RandomNamesAreVersion4Uuids) {
  const std::string a = mdns::random_local_name();
  const std::string b = mdns::random_local_name();
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.size(), 42u);
    EXPECT_TRUE(name.ends_with(".local"));
    EXPECT_EQ(std::count(name.begin(), name.end(), '.'), 1);
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 4);
    EXPECT_EQ(name[14], '4');
    EXPECT_NE(std::string_view("89ab").find(name[19]), std::string_view::npos);
    EXPECT_TRUE(std::all_of(name.begin(), name.end() - 6, [](char c) {
      return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
  }
}

TEST(MdnsName, StartServiceByMode) {
  LogCapture log;
  EXPECT_EQ(mdns::start_service(t0(), MdnsMode::Off, "a.local", std::nullopt, std::nullopt).value(),
            nullptr);
  EXPECT_NE(
      mdns::start_service(t0(), MdnsMode::Resolve, "a.local", std::nullopt, std::nullopt).value(),
      nullptr);
  EXPECT_FALSE(log.contains("mDNS is using"));
  ASSERT_TRUE(mdns::start_service(t0(), MdnsMode::ResolveAndPublish, "a.local", std::nullopt,
                                  std::nullopt));
  EXPECT_TRUE(log.contains("INFO peerlink_ice::mdns: mDNS is using 127.0.0.1 as local ip"));
  ASSERT_TRUE(mdns::start_service(t0(), MdnsMode::ResolveAndPublish, "a.local",
                                  boost::asio::ip::make_address("192.168.1.20"), std::nullopt));
  EXPECT_TRUE(log.contains("mDNS is using 192.168.1.20 as local ip"));
}

mdns::MdnsConfig timing_out(Duration timeout) {
  mdns::MdnsConfig c;
  c.query_timeout = timeout;
  return c;
}

proto::TaggedDatagram from_peer(Instant now, std::vector<std::uint8_t> bytes,
                                std::uint16_t source_port = wire::PORT) {
  return datagram(now, addr("0.0.0.0:5353"),
                  SocketAddr{boost::asio::ip::make_address("192.168.1.9"), source_port}, bytes);
}

std::vector<std::uint8_t> answer(std::string_view name, std::string_view ip) {
  const wire::IpAddress address =
      wire::IpAddress::v4(boost::asio::ip::make_address_v4(std::string(ip)).to_bytes());
  return wire::build_answer(name, std::span(&address, 1)).value();
}

TEST(MdnsService, AsksEverySecondUntilAnswered) {
  MdnsService service(t0(), timing_out(Duration::from_secs(3)));
  const auto id = service.query("peer.local");
  auto first = service.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->transport.peer_addr, addr("224.0.0.251:5353"));
  auto asked = wire::Message::parse(first->message).value();
  EXPECT_TRUE(wire::asked_for(asked, "peer.local").v4);
  EXPECT_EQ(service.poll_timeout(), at(1s));

  service.handle_timeout(at(999ms));
  EXPECT_FALSE(service.poll_transmit());
  service.handle_timeout(at(1s));
  EXPECT_TRUE(service.poll_transmit());

  // An answer from another source port than 5353 is not an mDNS response.
  ASSERT_TRUE(
      service.handle_read(from_peer(at(1500ms), answer("PEER.local", "192.168.1.9"), 40000)));
  EXPECT_FALSE(service.poll_event());
  ASSERT_TRUE(service.handle_read(from_peer(at(1500ms), answer("PEER.local", "192.168.1.9"))));
  auto event = service.poll_event();
  ASSERT_TRUE(event);
  const auto& answered = std::get<mdns::QueryAnswered>(*event);
  EXPECT_EQ(answered.query_id, id);
  EXPECT_EQ(answered.address.to_string(), "192.168.1.9");
  EXPECT_EQ(service.pending_queries(), 0u);
  EXPECT_FALSE(service.poll_timeout());
}

TEST(MdnsService, QueriesTimeOutAfterTheirTimeout) {
  MdnsService service(t0(), timing_out(Duration::from_secs(3)));
  const auto id = service.query("gone.local");
  service.handle_timeout(at(3s));
  EXPECT_FALSE(service.poll_event());
  EXPECT_EQ(service.poll_timeout(), at(3s + 1ns));
  service.handle_timeout(at(3s + 1ns));
  auto event = service.poll_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<mdns::QueryTimeout>(*event).query_id, id);
}

TEST(MdnsService, AnswersForItsOwnNameOnly) {
  auto published = mdns::start_service(t0(), MdnsMode::ResolveAndPublish, "me.local",
                                       boost::asio::ip::make_address("192.168.1.20"), std::nullopt)
                       .value();
  auto resolve_only =
      mdns::start_service(t0(), MdnsMode::Resolve, "me.local", std::nullopt, std::nullopt).value();
  for (const char* name : {"me.local", "other.local"}) {
    const auto query = wire::build_query(name).value();
    ASSERT_TRUE(published->handle_read(from_peer(at(1s), query)));
    ASSERT_TRUE(resolve_only->handle_read(from_peer(at(1s), query)));
  }
  auto sent = published->poll_transmit();
  ASSERT_TRUE(sent);
  const auto answers = wire::address_answers(wire::Message::parse(sent->message).value());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].name, "me.local");
  EXPECT_EQ(answers[0].address.to_string(), "192.168.1.20");
  EXPECT_FALSE(published->poll_transmit());
  EXPECT_FALSE(resolve_only->poll_transmit());
}

}  // namespace
}  // namespace peerlink::ice::test
