#include <gtest/gtest.h>

#include <peerlink/peer_connection/builder.hpp>
#include <peerlink/runtime/default_runtime.hpp>

namespace peerlink::peer_connection {
namespace {

// A default runtime under a name of its own.
class NamedRuntime final : public runtime::defaults::DefaultRuntime {
 public:
  explicit NamedRuntime(std::string name) : name_(std::move(name)) {}
  std::string debug() const override { return name_; }

 private:
  std::string name_;
};

TEST(PcBuilder, PrepareFailures) {
  // No event handler: refused.
  auto none = prepare(PeerConnectionBuilder{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no event handler found");

  // The stack refuses the configuration first.
  RTCConfiguration bad;
  bad.ice_servers = {{{"bogus:server"}, "", ""}};
  auto refused = prepare(PeerConnectionBuilder{}.with_configuration(bad).with_event_handler(
      std::make_shared<PeerConnectionEventHandler>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Ice);
}

TEST(PcBuilder, DefaultsAndReplacedValues) {
  auto first = std::make_shared<NamedRuntime>("first");
  auto second = std::make_shared<NamedRuntime>("second");
  std::weak_ptr<runtime::Runtime> first_weak = first;
  auto builder = PeerConnectionBuilder{}
                     .with_runtime(std::move(first))
                     .with_runtime(std::move(second))
                     .with_event_handler(std::make_shared<PeerConnectionEventHandler>());
  builder.data_channel_buffer_limit = 0;
  EXPECT_TRUE(first_weak.expired());  // set twice: the first is released
  auto prepared = prepare(std::move(builder));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->runtime->debug(), "second");
  EXPECT_EQ(prepared->data_channel_buffer_limit, NO_BUFFER_LIMIT);
  EXPECT_NE(prepared->crypto_provider, nullptr);
  EXPECT_EQ(prepared->driver_option, 1);

  auto plain = prepare(
      PeerConnectionBuilder{}.with_event_handler(std::make_shared<PeerConnectionEventHandler>()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->runtime->debug(), "DefaultRuntime");
}

}  // namespace
}  // namespace peerlink::peer_connection
