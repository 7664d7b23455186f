// The middle of the logged-in window: the open channel's header, its message list, the
// pill that jumps to new messages and the composer with what sits above its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toolkit/widgets.hpp>

#include "app/directory.hpp"
#include "app/messages.hpp"
#include "app/pending_attachments.hpp"
#include "app/voice_note/notes.hpp"
#include "config/config.hpp"
#include "ui/emoji/picker.hpp"
#include "ui/messages/message_list.hpp"

namespace zarnu::ui::chat {

// What the composer shows, from the notice above it to its input row.
struct ComposerInput {
  std::string_view text;
  std::optional<std::string_view> notice;
  bool emoji_open = false;
  emoji::PickerInput picker;
  bool file_hovering = false;  // a file is dragged over the window
  const app::PendingAttachments& attachments;
  const app::voice_note::VoiceNotes& voice_notes;  // the recorder
  bool editing = false;                            // a message is being edited
  bool voice_messages = false;                     // the server takes voice messages
};

struct ColumnInput {
  const app::Channel* channel = nullptr;  // the selected one; none while connecting
  std::uint32_t unread = 0;               // its unread count
  messages::ListInput list;
  ComposerInput composer;
};

toolkit::Element<app::AppMsg> column(const ColumnInput& input, const config::Config& settings);

// "1 new message", else "{} new messages".
std::string new_messages_text(std::uint32_t count);

}  // namespace zarnu::ui::chat
