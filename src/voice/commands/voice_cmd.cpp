/*
 * Gives a debug reason's text by table lookup, with a bounds check for stray values.
 */
#include "voice/commands/voice_cmd.hpp"

namespace zarnu::voice::commands {

std::string_view debug_reason_text(DebugReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < DEBUG_REASON_TEXTS.size() ? DEBUG_REASON_TEXTS[index] : "unknown";
}

}  // namespace zarnu::voice::commands
