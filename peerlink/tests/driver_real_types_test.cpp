// The driver instantiated over the connection's own types (once, in the peer connection's
// library): it must compile and link with them.
#include <gtest/gtest.h>

#include <peerlink/data_channel/data_channel.hpp>
#include <peerlink/peer_connection/driver/driver.hpp>
#include <peerlink/peer_connection/types.hpp>

namespace {

using peerlink::peer_connection::Types;
using peerlink::peer_connection::driver::driver_task;

TEST(DriverRealTypes, Instantiates) {
  auto task = &driver_task<Types>;
  EXPECT_NE(task, nullptr);
}

}  // namespace
