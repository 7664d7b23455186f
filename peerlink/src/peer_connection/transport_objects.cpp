/*
 * Answers queries about the ICE and DTLS transports from the connection's core. A handle is an
 * owner kind and a section index, and a query looks up under the core lock whether that owner
 * still exists before it reads anything. A handle can therefore outlive its sender or receiver and
 * then fails with ErrDtlsTransportNotExisted. The ICE getters fetch a whole TransportInfo and pick
 * one field from it, so two getters called in a row may describe different moments.
 */
#include <peerlink/peer_connection/transport_objects.hpp>

#include "rtp_transceiver/checks.hpp"

namespace peerlink::peer_connection {

using boost::asio::awaitable;

// The caller must hold the core lock. The index is ignored for Sctp. A sender or receiver also
// needs a mid on its section, so one without a mid counts as having no transport.
bool transport_owner_exists(const Core& core, TransportOwner owner, std::size_t index) {
  switch (owner) {
    case TransportOwner::Sctp:
      return core.has_sctp_transport();
    case TransportOwner::Sender:
      return rtp_transceiver::detail::sender_exists(core, index) && core.mid(index).has_value();
    case TransportOwner::Receiver:
      return rtp_transceiver::detail::receiver_exists(core, index) && core.mid(index).has_value();
  }
  return false;
}

// The lock lasts until this coroutine returns, and the caller gets its own TransportInfo to read
// without the lock.
awaitable<Result<TransportInfo>> IceTransport::info() {
  auto core = co_await connection_->core.lock();
  if (!transport_owner_exists(*core, owner_, index_))
    co_return fail(ErrorKind::ErrDtlsTransportNotExisted);
  co_return core->transport_info();
}

awaitable<Result<RTCIceRole>> IceTransport::role() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return i->controlling ? RTCIceRole::Controlling : RTCIceRole::Controlled;
}
awaitable<Result<RTCIceConnectionState>> IceTransport::state() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return i->ice_state;
}
awaitable<Result<RTCIceGatheringState>> IceTransport::gathering_state() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return i->gathering_state;
}
awaitable<Result<std::vector<ice::Candidate>>> IceTransport::get_local_candidates() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  // The info belongs to this call, so moving the list out of it does not touch the core.
  co_return std::move(i->local_candidates);
}
awaitable<Result<std::vector<ice::Candidate>>> IceTransport::get_remote_candidates() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return std::move(i->remote_candidates);
}
awaitable<Result<std::optional<IceCandidatePair>>> IceTransport::get_selected_candidate_pair() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  // An empty optional here is a success without a selected pair, unlike the error above, which
  // means the owner is gone.
  co_return std::move(i->selected_pair);
}
awaitable<Result<IceParameters>> IceTransport::get_local_parameters() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return std::move(i->local_parameters);
}
awaitable<Result<std::optional<IceParameters>>> IceTransport::get_remote_parameters() {
  auto i = co_await info();
  if (!i) co_return std::unexpected(i.error());
  co_return std::move(i->remote_parameters);
}

// Takes the lock and checks the owner itself instead of going through the ICE handle, and hands
// the state out as a plain number.
awaitable<Result<std::uint8_t>> DtlsTransport::state() {
  auto core = co_await connection_->core.lock();
  if (!transport_owner_exists(*core, owner_, index_))
    co_return fail(ErrorKind::ErrDtlsTransportNotExisted);
  co_return core->transport_info().dtls_state;
}

awaitable<Result<std::vector<std::vector<std::uint8_t>>>> DtlsTransport::get_remote_certificates() {
  auto core = co_await connection_->core.lock();
  if (!transport_owner_exists(*core, owner_, index_))
    co_return fail(ErrorKind::ErrDtlsTransportNotExisted);
  co_return core->transport_info().remote_certificates;
}

}  // namespace peerlink::peer_connection
