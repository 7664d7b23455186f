/*
 * Joins the voice input with the members list's scroll window, both from the session.
 */
#include "ui/members/inputs.hpp"

#include "app/session.hpp"
#include "ui/voice/inputs.hpp"

namespace zarnu::ui::members {

ColumnInput column_input(const app::Session& session) {
  return {voice::voice_input(session), session.chat.members_window};
}

}  // namespace zarnu::ui::members
