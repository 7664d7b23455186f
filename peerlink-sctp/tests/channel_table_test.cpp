// The stack's channel table over two associations: ids apart from stream ids, Connecting
// until attached, the peer's channel announced, messages routed by id, the association's
// refusals, and close.
#include <gtest/gtest.h>

#include <peerlink/sctp/channel_table.hpp>

#include "link.hpp"

namespace peerlink::sctp::test {
namespace {

TEST(SctpChannelTable, ChannelsOpenSendAndCloseThroughTheTable) {
  Link link;
  ChannelTable client(link.client.assoc);
  ChannelTable server(link.server.assoc);
  std::vector<TableEvent> server_events;
  link.on_event = [&](bool is_client, const AssociationEvent& e) {
    (is_client ? client : server).on_event(e);
    while (auto t = server.poll_event()) server_events.push_back(std::move(*t));
  };

  const auto id = client.create({.label = "t", .protocol = "p"}, link.now()).value();
  ASSERT_TRUE(client.data_channel(id));
  EXPECT_EQ(client.data_channel(id)->ready_state, DataChannelState::Connecting);
  EXPECT_EQ(client.data_channel_send(id, true, {'x'}, link.now()).error().message(),
            "data channel is not open yet");

  ASSERT_TRUE(link.run_until([&] {
    return client.data_channel(id)->ready_state == DataChannelState::Open && !server_events.empty();
  }));
  const auto remote = std::get<RemoteChannel>(server_events.front()).id;
  const DataChannelEntry* entry = server.data_channel(remote);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->label, "t");
  EXPECT_EQ(entry->protocol, "p");
  EXPECT_EQ(entry->ready_state, DataChannelState::Open);

  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.data_channel_send(id, i == 0, std::vector<std::uint8_t>(10, i), link.now()));
  }
  EXPECT_EQ(client.data_channel_send(id, false, std::vector<std::uint8_t>(70000), link.now())
                .error()
                .message(),
            "outbound packet larger than maximum message size");
  ASSERT_TRUE(link.run_until([&] { return server_events.size() == 4; }));
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto& got = std::get<ChannelReceived>(server_events[1 + i]);
    EXPECT_EQ(got.id, remote);
    EXPECT_EQ(got.message, (RTCDataChannelMessage{i == 0, std::vector<std::uint8_t>(10, i)}));
  }
  client.refresh();
  EXPECT_EQ(client.data_channel(id)->buffered_amount, 0u);

  client.set_buffered_amount_low_threshold(id, 5);
  EXPECT_EQ(client.data_channel(id)->buffered_amount_low_threshold, 5u);

  ASSERT_TRUE(client.close_data_channel(id));
  EXPECT_EQ(client.data_channel(id)->ready_state, DataChannelState::Closed);
  EXPECT_TRUE(client.close_data_channel(id));
  EXPECT_EQ(client.data_channel_send(id, false, {1}, link.now()).error().message(),
            "data channel closed");
  ASSERT_TRUE(link.run_until(
      [&] { return server.data_channel(remote)->ready_state == DataChannelState::Closed; }));

  EXPECT_EQ(client.data_channel(99), nullptr);
  EXPECT_EQ(client.close_data_channel(99).error().message(), "data channel closed");
  EXPECT_EQ(client.data_channel_send(99, false, {1}, link.now()).error().message(),
            "data channel closed");
}

TEST(SctpChannelTable, ClosingBeforeTheAssociationIsUpFreesTheStream) {
  Link link;
  ChannelTable client(link.client.assoc);
  link.on_event = [&](bool is_client, const AssociationEvent& e) {
    if (is_client) client.on_event(e);
  };
  const auto first = client.create({.label = "a"}, link.now()).value();
  ASSERT_TRUE(client.close_data_channel(first));
  const auto second = client.create({.label = "b"}, link.now()).value();
  EXPECT_NE(first, second);  // ids are never reused, streams are
  ASSERT_TRUE(link.establish());
  ASSERT_TRUE(link.run_until([&] { return !link.server.all<ChannelOpened>().empty(); }));
  EXPECT_EQ(link.server.all<ChannelOpened>().size(), 1u);
  EXPECT_EQ(link.server.all<ChannelOpened>().front().options.label, "b");
  EXPECT_EQ(link.server.all<ChannelOpened>().front().stream_id, 0);
}

}  // namespace
}  // namespace peerlink::sctp::test
