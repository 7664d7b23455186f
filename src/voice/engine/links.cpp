#include "voice/engine/links.hpp"

#include <peerlink/peer_connection/peer_connection.hpp>

#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

boost::asio::awaitable<std::expected<void, std::string>> open_link(VoiceEngine&, uint64_t) {
  co_return std::unexpected(std::string("links are not built yet"));
}
boost::asio::awaitable<std::expected<void, std::string>> call_afresh(VoiceEngine&, uint64_t) {
  co_return std::unexpected(std::string("links are not built yet"));
}
boost::asio::awaitable<std::expected<void, std::string>> restart_ice(VoiceEngine&, uint64_t, bool) {
  co_return std::unexpected(std::string("links are not built yet"));
}
boost::asio::awaitable<void> remote_offer(VoiceEngine&, uint64_t, std::string) {
  co_return;
}
boost::asio::awaitable<void> remote_answer(VoiceEngine&, uint64_t, std::string) {
  co_return;
}
boost::asio::awaitable<void> remote_candidate(VoiceEngine&, uint64_t, std::string) {
  co_return;
}
boost::asio::awaitable<void> apply_buffered_candidates(VoiceEngine&, uint64_t) {
  co_return;
}
boost::asio::awaitable<void> close_link(VoiceEngine&, uint64_t) {
  co_return;
}
boost::asio::awaitable<void> hang_up_all(VoiceEngine&) {
  co_return;
}

}  // namespace zarnu::voice::engine
