/*
 * Passes the session's emoji search text and chosen category on to the picker.
 */
#include "ui/emoji/inputs.hpp"

#include "app/session.hpp"

namespace zarnu::ui::emoji {

PickerInput picker_input(const app::Session& session) {
  return {session.chat.emoji_search, session.chat.emoji_category};
}

}  // namespace zarnu::ui::emoji
