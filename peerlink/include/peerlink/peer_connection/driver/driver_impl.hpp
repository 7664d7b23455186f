// Placeholder body until the loop lands.
#pragma once

namespace peerlink::peer_connection::driver {

template <class Types>
boost::asio::awaitable<void> driver_task(
    std::shared_ptr<runtime::PeerConnectionShared<Types>> shared,
    runtime::primitives::Receiver<typename Types::DriverMessage> messages,
    DriverSettings settings) {
  if (settings.start_report)
    (void)settings.start_report->try_send(std::unexpected(std::string("driver not built yet")));
  (void)messages;
  shared->closed.store(1);
  shared->progress->notify_waiters();
  co_return;
}

}  // namespace peerlink::peer_connection::driver
