// Read-only handles on a peer connection's transports: the SCTP transport, the DTLS
// transport under it and the ICE transport under that. Each asynchronous operation takes
// the core's lock once, copies out what the core recorded and releases it; none changes
// a transport or tells the driver anything. Every handle holds the connection's shared
// record strongly. Generic over the connection's types: `Types::Core` must model
// `TransportCore`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <peerlink/proto/ice_credentials.hpp>
#include <peerlink/proto/sdp.hpp>
#include <peerlink/runtime/peer_connection_shared.hpp>

namespace peerlink::dtls {

// What a DTLS or ICE handle speaks for.
enum class TransportOwner : std::uint64_t {
  Sctp = 0,      // the connection's SCTP association
  Sender = 1,    // the media section of a sender's index
  Receiver = 2,  // the media section of a receiver's index
};

enum class TransportErrorKind { ErrSCTPTransportNotExisted, ErrDTLSTransportNotExisted };

struct TransportError {
  TransportErrorKind kind;
  // "SCTPTransport not existed", "DTLSTransport not existed".
  std::string_view message() const {
    return kind == TransportErrorKind::ErrSCTPTransportNotExisted ? "SCTPTransport not existed"
                                                                  : "DTLSTransport not existed";
  }
  bool operator==(const TransportError&) const = default;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

// SCTP transport state, ICE role and ICE gathering state as the handles return them.
inline constexpr std::uint8_t SCTP_CONNECTING = 1;
inline constexpr std::uint8_t SCTP_CONNECTED = 2;
inline constexpr std::uint8_t SCTP_CLOSED = 3;
inline constexpr std::uint8_t ICE_ROLE_CONTROLLING = 1;
inline constexpr std::uint8_t ICE_ROLE_CONTROLLED = 2;

struct IceParameters {
  std::string username_fragment{};
  proto::IcePassword password{};
  bool ice_lite = false;
  bool operator==(const IceParameters&) const = default;
};

// The first association of the core's SCTP transport.
struct AssociationRecord {
  bool open = false;
  std::uint8_t state_number = 0;  // 1 is connected
  std::uint16_t inbound_streams = 0;
  std::uint16_t outbound_streams = 0;
};

struct SctpTransportRecord {
  std::uint64_t value = 0;
  std::optional<AssociationRecord> first_association{};
  std::optional<std::uint32_t> max_message_size{};
};

template <class Certificate>
struct DtlsTransportRecord {
  std::uint64_t value = 0;
  std::uint8_t state = 0;
  std::vector<Certificate> remote_certificates{};
};

template <class Candidate>
struct IceTransportRecord {
  std::uint64_t value = 0;
  bool controlling = false;
  std::uint8_t state = 0;
  std::uint8_t gathering_state = 1;
  std::vector<Candidate> local_candidates{};
  std::vector<Candidate> remote_candidates{};
  std::optional<std::pair<Candidate, Candidate>> selected_pair{};
  IceParameters local{};
  std::optional<IceParameters> newer_local{};  // a second, newer set of local credentials
  std::optional<IceParameters> remote{};
};

// What the handles ask of the core: its SCTP transport record (null without one), the
// owner check for an owner and index, and its DTLS and ICE transport records.
template <class Core>
concept TransportCore = requires(const Core& core, TransportOwner owner, std::size_t index) {
  typename Core::Certificate;
  typename Core::IceCandidate;
  { core.sctp_transport() } -> std::same_as<const SctpTransportRecord*>;
  { core.transport_owner_holds(owner, index) } -> std::same_as<bool>;
  { core.dtls_transport() } -> std::same_as<const DtlsTransportRecord<typename Core::Certificate>&>;
  { core.ice_transport() } -> std::same_as<const IceTransportRecord<typename Core::IceCandidate>&>;
};

template <class Types>
class IceTransport {
 public:
  using Shared = runtime::PeerConnectionShared<Types>;
  using Core = typename Types::Core;
  using Candidate = typename Core::IceCandidate;
  template <class T>
  using Op = boost::asio::awaitable<TransportResult<T>>;
  static_assert(TransportCore<Core>);

  IceTransport(TransportOwner owner, std::size_t index, std::shared_ptr<Shared> connection,
               std::uint64_t ice_value)
      : owner_(owner), index_(index), connection_(std::move(connection)), ice_value_(ice_value) {}

  std::uint64_t stack_value() const { return ice_value_; }
  std::uint8_t component() const { return 0; }
  Op<std::uint8_t> role() {
    return read([](const auto& ice) -> std::uint8_t { return 2 - (ice.controlling ? 1 : 0); });
  }
  Op<std::uint8_t> state() {
    return read([](const auto& ice) { return ice.state; });
  }
  Op<std::uint8_t> gathering_state() {
    return read([](const auto& ice) { return ice.gathering_state; });
  }
  Op<std::vector<Candidate>> get_local_candidates() {
    return read([](const auto& ice) { return ice.local_candidates; });
  }
  Op<std::vector<Candidate>> get_remote_candidates() {
    return read([](const auto& ice) { return ice.remote_candidates; });
  }
  Op<std::optional<std::pair<Candidate, Candidate>>> get_selected_candidate_pair() {
    return read([](const auto& ice) { return ice.selected_pair; });
  }
  Op<IceParameters> get_local_parameters() {
    return read([](const auto& ice) {
      IceParameters p = ice.newer_local ? *ice.newer_local : ice.local;
      p.ice_lite = false;
      return p;
    });
  }
  Op<std::optional<IceParameters>> get_remote_parameters() {
    return read([](const auto& ice) {
      auto p = ice.remote;
      if (p) p->ice_lite = false;
      return p;
    });
  }

 private:
  template <class F>
  Op<std::invoke_result_t<F, const IceTransportRecord<Candidate>&>> read(F f) {
    auto guard = co_await connection_->core.lock();
    if (!guard->transport_owner_holds(owner_, index_)) {
      co_return std::unexpected(TransportError{TransportErrorKind::ErrDTLSTransportNotExisted});
    }
    co_return f(guard->ice_transport());
  }

  TransportOwner owner_;
  std::size_t index_;
  std::shared_ptr<Shared> connection_;
  std::uint64_t ice_value_;
};

template <class Types>
class DtlsTransport {
 public:
  using Shared = runtime::PeerConnectionShared<Types>;
  using Core = typename Types::Core;
  using Certificate = typename Core::Certificate;
  template <class T>
  using Op = boost::asio::awaitable<TransportResult<T>>;
  static_assert(TransportCore<Core>);

  DtlsTransport(TransportOwner owner, std::size_t index, std::shared_ptr<Shared> connection,
                std::uint64_t dtls_value, std::uint64_t ice_value)
      : owner_(owner),
        index_(index),
        connection_(std::move(connection)),
        dtls_value_(dtls_value),
        ice_value_(ice_value) {}

  std::uint64_t stack_value() const { return dtls_value_; }
  IceTransport<Types> ice_transport() const {
    return IceTransport<Types>(owner_, index_, connection_, ice_value_);
  }
  Op<std::uint8_t> state() {
    return read([](const auto& dtls) { return dtls.state; });
  }
  Op<std::vector<Certificate>> get_remote_certificates() {
    return read([](const auto& dtls) { return dtls.remote_certificates; });
  }

 private:
  template <class F>
  Op<std::invoke_result_t<F, const DtlsTransportRecord<Certificate>&>> read(F f) {
    auto guard = co_await connection_->core.lock();
    if (!guard->transport_owner_holds(owner_, index_)) {
      co_return std::unexpected(TransportError{TransportErrorKind::ErrDTLSTransportNotExisted});
    }
    co_return f(guard->dtls_transport());
  }

  TransportOwner owner_;
  std::size_t index_;
  std::shared_ptr<Shared> connection_;
  std::uint64_t dtls_value_;
  std::uint64_t ice_value_;
};

template <class Types>
class SctpTransport {
 public:
  using Shared = runtime::PeerConnectionShared<Types>;
  template <class T>
  using Op = boost::asio::awaitable<TransportResult<T>>;
  static_assert(TransportCore<typename Types::Core>);

  SctpTransport(std::shared_ptr<Shared> connection, std::uint64_t sctp_value,
                std::uint64_t dtls_value, std::uint64_t ice_value)
      : connection_(std::move(connection)),
        sctp_value_(sctp_value),
        dtls_value_(dtls_value),
        ice_value_(ice_value) {}

  std::uint64_t stack_value() const { return sctp_value_; }
  // The index of an owner-0 handle is never read.
  DtlsTransport<Types> transport() const {
    return DtlsTransport<Types>(TransportOwner::Sctp, 0, connection_, dtls_value_, ice_value_);
  }
  // 1 before an association exists; the first association's state number plus one
  // while it is open; 3 once it is not.
  Op<std::uint8_t> state() {
    return read([](const SctpTransportRecord& s) -> TransportResult<std::uint8_t> {
      if (!s.first_association) return SCTP_CONNECTING;
      if (!s.first_association->open) return SCTP_CLOSED;
      return static_cast<std::uint8_t>(s.first_association->state_number + 1);
    });
  }
  Op<std::uint32_t> max_message_size() {
    return read([](const SctpTransportRecord& s) -> TransportResult<std::uint32_t> {
      if (!s.max_message_size) {
        return std::unexpected(TransportError{TransportErrorKind::ErrSCTPTransportNotExisted});
      }
      return *s.max_message_size;
    });
  }
  // None unless the first association is connected; then its smaller stream count.
  Op<std::optional<std::uint16_t>> max_channels() {
    return read([](const SctpTransportRecord& s) -> TransportResult<std::optional<std::uint16_t>> {
      const auto& a = s.first_association;
      if (!a || a->state_number != 1) return std::optional<std::uint16_t>{};
      return std::optional<std::uint16_t>(std::min(a->inbound_streams, a->outbound_streams));
    });
  }

 private:
  template <class F>
  auto read(F f) -> boost::asio::awaitable<std::invoke_result_t<F, const SctpTransportRecord&>> {
    auto guard = co_await connection_->core.lock();
    const SctpTransportRecord* s = guard->sctp_transport();
    if (!s) {
      co_return std::unexpected(TransportError{TransportErrorKind::ErrSCTPTransportNotExisted});
    }
    co_return f(*s);
  }

  std::shared_ptr<Shared> connection_;
  std::uint64_t sctp_value_;
  std::uint64_t dtls_value_;
  std::uint64_t ice_value_;
};

// The ICE credentials of an SDP description text: description level, else active media
// sections in order, else the first inactive section, for each credential on its own;
// none when the text does not parse or either is missing.
using proto::sdp::ice_credentials_of;

}  // namespace peerlink::dtls
