#include "log/log.hpp"
#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine {

boost::asio::awaitable<void> handle_command(VoiceEngine& engine, VoiceCmd command) {
  log::debug(TARGET, "voice command", {{"command", command.name()}});
  if (engine.hooks.command) engine.hooks.command(command);
  co_return;
}

}  // namespace zarnu::voice::engine
