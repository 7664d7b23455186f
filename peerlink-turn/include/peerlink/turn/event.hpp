// What a TURN client reports to its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/stun.hpp>

namespace peerlink::turn {

using proto::Error;
using proto::SocketAddr;
using proto::stun::TransactionId;

// "TransactionId([1, 2, ..., 12])".
std::string transaction_id_text(const TransactionId& id);

struct TurnEvent {
  // A request got no answer in time.
  struct TransactionTimeout {
    TransactionId id{};
  };
  struct BindingResponse {
    TransactionId id{};
    SocketAddr mapped_addr;
  };
  struct BindingError {
    TransactionId id{};
    Error error;
  };
  // The allocation exists when this is queued.
  struct AllocateResponse {
    TransactionId id{};
    SocketAddr relayed_addr;
  };
  struct AllocateError {
    TransactionId id{};
    Error error;
  };
  struct PermissionCreated {
    TransactionId id{};
    SocketAddr peer;
  };
  struct PermissionFailed {
    TransactionId id{};
    Error error;
  };
  // From a Data indication (no channel) or ChannelData.
  struct PeerData {
    SocketAddr peer;
    std::vector<std::uint8_t> data;
    std::optional<std::uint16_t> channel;
  };

  std::variant<TransactionTimeout, BindingResponse, BindingError, AllocateResponse, AllocateError,
               PermissionCreated, PermissionFailed, PeerData>
      value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

}  // namespace peerlink::turn
