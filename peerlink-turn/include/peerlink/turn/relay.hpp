// One live TURN allocation (refresh, release), its permissions, and the client's channel
// bindings with relayed sending. Every operation but the constructor names the allocation
// by its client and relayed address and looks it up first: a removed allocation gives
// ErrConnClosed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <peerlink/proto/error.hpp>
#include <peerlink/proto/socket_addr.hpp>
#include <peerlink/proto/stun.hpp>
#include <peerlink/proto/time.hpp>
#include <peerlink/turn/credential.hpp>
#include <peerlink/turn/transaction.hpp>

namespace peerlink::turn {

using proto::Result;

class TurnClient;

inline constexpr Duration PERMISSION_REFRESH_PERIOD = Duration::from_secs(120);
inline constexpr Duration CHANNEL_REBIND_AGE = Duration::from_secs(300);
inline constexpr Duration CHANNEL_RETRY_WAIT = Duration::from_secs(5);
// 438 answers retried in a row for one request before it fails like any error.
inline constexpr std::uint8_t MAX_STALE_NONCE_RETRIES = 3;

enum class PermissionState : std::uint8_t { Pending = 0, Permitted = 1 };

enum class BindingState : std::uint8_t {
  Idle = 0,
  Pending = 1,
  Bound = 2,
  Refreshing = 3,
  Failed = 4,
};

struct ChannelBinding {
  Instant refreshed_at{};
  Instant requested_at{};
  SocketAddr relayed_addr;  // the allocation it was made on
  SocketAddr peer;
  std::uint16_t number = 0;
  BindingState state = BindingState::Idle;
};

// The channel bindings of one client. A binding belongs to its allocation and goes with
// it; a number is never given to a second binding while the first one holds it.
class ChannelBindings {
 public:
  // The next number no binding holds, counting on from the last one given; nullptr when
  // all 16,384 are held.
  ChannelBinding* create(Instant now, const SocketAddr& relayed, const SocketAddr& peer);
  ChannelBinding* find_by_addr(const SocketAddr& relayed, const SocketAddr& peer);
  const ChannelBinding* find_by_number(std::uint16_t number) const;
  void remove_relay(const SocketAddr& relayed);
  std::size_t size() const { return by_addr_.size(); }

 private:
  using Key = std::pair<SocketAddr, SocketAddr>;  // relayed, peer
  std::uint16_t next_number_ = 0x4000;
  std::map<Key, ChannelBinding> by_addr_;
  std::unordered_map<std::uint16_t, Key> by_number_;
};

class TurnRelay {
 public:
  TurnRelay(Instant now, SocketAddr relayed_addr, LongTermKey integrity, std::string nonce,
            Duration lifetime, std::optional<Duration> refresh_interval);

  // Half the lifetime, at most the refresh interval, at least 1 s.
  Duration refresh_delay() const;

  LongTermKey integrity;
  std::string nonce;
  Duration lifetime;
  Instant refresh_at{};
  Instant permissions_refresh_at{};
  std::optional<Duration> refresh_interval;
  SocketAddr relayed_addr;
  std::map<SocketAddr, PermissionState> permissions;
  bool releasing = false;

  // Timers.
  static std::optional<Instant> poll_timeout(const TurnClient& client, const SocketAddr& relayed);
  static void handle_timeout(TurnClient& client, const SocketAddr& relayed, Instant now);

  // Refresh and release. While releasing every Refresh asks for lifetime 0.
  static Result<void> send_refresh(TurnClient& client, const SocketAddr& relayed, Instant now,
                                   Duration lifetime);
  static Result<void> release(TurnClient& client, const SocketAddr& relayed, Instant now);
  static Result<void> handle_refresh_response(TurnClient& client, const SocketAddr& relayed,
                                              Instant now, const proto::stun::Message& answer,
                                              const ClientTransaction& transaction);
  static void update_nonce(TurnClient& client, const SocketAddr& relayed,
                           const proto::stun::Message& answer);

  // Permissions.
  static Result<std::optional<TransactionId>> ensure_permission(TurnClient& client,
                                                                const SocketAddr& relayed,
                                                                Instant now,
                                                                const SocketAddr& peer);
  static Result<TransactionId> create_permissions(TurnClient& client, const SocketAddr& relayed,
                                                  Instant now, const std::vector<SocketAddr>& peers,
                                                  const std::optional<SocketAddr>& peer);
  static Result<void> handle_permission_response(TurnClient& client, const SocketAddr& relayed,
                                                 Instant now, const proto::stun::Message& answer,
                                                 const ClientTransaction& transaction);

  // Channels and sending: ChannelData on a bound channel, else a Send indication.
  static Result<void> send_to(TurnClient& client, const SocketAddr& relayed, Instant now,
                              std::span<const std::uint8_t> data, const SocketAddr& peer);
  static Result<void> bind_channel(TurnClient& client, const SocketAddr& relayed, Instant now,
                                   const SocketAddr& peer, std::uint16_t number,
                                   const std::string& nonce, const LongTermKey& key);
  static Result<void> handle_bind_response(TurnClient& client, const SocketAddr& relayed,
                                           Instant now, const proto::stun::Message& answer,
                                           const ClientTransaction& transaction);
  static Result<void> send_channel_data(TurnClient& client, Instant now,
                                        std::span<const std::uint8_t> data, std::uint16_t number);

 private:
  struct Retry {
    std::uint8_t stale_retries = 0;
    std::optional<TransactionId> report_id;
  };
  static Result<void> refresh(TurnClient& client, const SocketAddr& relayed, Instant now,
                              Duration lifetime, Retry retry);
  static Result<TransactionId> permissions_request(TurnClient& client, const SocketAddr& relayed,
                                                   Instant now,
                                                   const std::vector<SocketAddr>& peers,
                                                   const std::optional<SocketAddr>& peer,
                                                   Retry retry);
  static Result<void> bind(TurnClient& client, const SocketAddr& relayed, Instant now,
                           const SocketAddr& peer, std::uint16_t number, const std::string& nonce,
                           const LongTermKey& key, Retry retry);
  static Result<void> send_indication(TurnClient& client, Instant now,
                                      std::span<const std::uint8_t> data, const SocketAddr& peer);
  // Takes the 438 answer's nonce; true when the request may go again: with a nonce other
  // than the refused one, and not yet retried MAX_STALE_NONCE_RETRIES times in a row.
  static bool may_retry_stale(TurnClient& client, const SocketAddr& relayed,
                              const proto::stun::Message& answer,
                              const ClientTransaction& transaction);
};

}  // namespace peerlink::turn
