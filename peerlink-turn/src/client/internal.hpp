// Helpers shared by the client's source files.
#pragma once

#include <string>
#include <string_view>

#include <peerlink/proto/address.hpp>
#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/turn/log.hpp>

namespace peerlink::turn::detail {

inline constexpr std::string_view CLIENT = "peerlink_turn::client";
inline constexpr std::string_view RELAY = "peerlink_turn::client::relay";
inline constexpr std::string_view TRANSACTION = "peerlink_turn::client::transaction";

proto::TransportAddress to_transport(const proto::SocketAddr& addr);
proto::SocketAddr to_socket(const proto::TransportAddress& addr);

// "Refresh error response (error 438: Stale Nonce)", or the message type alone when the
// ERROR-CODE cannot be read.
proto::Error answer_error(const proto::stun::Message& answer);
// The ERROR-CODE's code, none when it cannot be read.
std::optional<std::uint16_t> error_code(const proto::stun::Message& answer);

}  // namespace peerlink::turn::detail

// Formats and writes a log line only when its level is wanted, so that the arguments of
// per-packet lines cost nothing otherwise.
#define PEERLINK_TURN_LOG(level, target, ...)                                  \
  do {                                                                         \
    if (::peerlink::turn::log::enabled(level)) {                               \
      ::peerlink::turn::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                          \
  } while (0)

// Returns the error of a Result<void> expression.
#define PEERLINK_TURN_TRY(expr)                               \
  do {                                                        \
    if (auto try_result_ = (expr); !try_result_) {            \
      return std::unexpected(std::move(try_result_.error())); \
    }                                                         \
  } while (0)
