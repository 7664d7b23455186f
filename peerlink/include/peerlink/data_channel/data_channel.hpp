// The connection's data-channel handle: the SCTP library's handle over this
// connection's types.
#pragma once

#include <peerlink/peer_connection/types.hpp>
#include <peerlink/sctp/data_channel.hpp>

namespace peerlink::data_channel {

using DataChannel = sctp::DataChannel<peer_connection::Types>;
using sctp::DataChannelState;
using sctp::RTCDataChannelMessage;

}  // namespace peerlink::data_channel
