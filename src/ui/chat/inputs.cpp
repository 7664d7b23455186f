/*
 * Collects from the session what the chat column draws: column_input adds the channel and the
 * message list to composer_input. Texts, pictures and recorder are passed as views, pointers and
 * references, so the session must outlive the result and stay unchanged while it is in use.
 */
#include "ui/chat/inputs.hpp"

#include "app/session.hpp"
#include "ui/emoji/inputs.hpp"
#include "ui/messages/inputs.hpp"

namespace zarnu::ui::chat {

ComposerInput composer_input(const app::Session& session) {
  return {.text = session.chat.composer,
          .notice = session.chat.composer_notice
                        ? std::optional<std::string_view>(*session.chat.composer_notice)
                        : std::nullopt,
          .emoji_open = session.chat.emoji_picker_open,
          .picker = emoji::picker_input(session),
          .file_hovering = session.chat.file_hovering,
          .attachments = session.pictures.attachments,
          .voice_notes = session.voice_note.voice_notes,
          .editing = session.chat.edit.has_value(),
          .voice_messages = session.accepts_voice_messages()};
}

ColumnInput column_input(const app::Session& session) {
  const app::Channel* channel = session.directory.selected_channel();
  return {.channel = channel,
          .unread = channel ? session.directory.unread_count(channel->id) : 0,
          .list = messages::list_input(session),
          .composer = composer_input(session)};
}

}  // namespace zarnu::ui::chat
