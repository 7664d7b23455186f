// The existence checks the handles share, under the core's lock.
#pragma once

#include <cstddef>

#include <peerlink/peer_connection/core.hpp>

namespace peerlink::rtp_transceiver::detail {

// The section exists, its wanted direction sends and it has a sender.
bool sender_exists(const peer_connection::Core& core, std::size_t index);
// The section exists and its wanted direction receives.
bool receiver_exists(const peer_connection::Core& core, std::size_t index);

}  // namespace peerlink::rtp_transceiver::detail
