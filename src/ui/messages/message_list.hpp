// The chat page's message list: the scrolling area "zarnu-messages" with a status line about
// older history, then the open channel's messages oldest first, grouped by author, a date
// line where the local day changes. Only the chunks of rows near the viewport are built;
// the others are spacers of their heights.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <toolkit/element.hpp>

#include "app/directory.hpp"
#include "app/messages.hpp"
#include "app/voice_note/notes.hpp"
#include "attachments/avatar_cache.hpp"
#include "config/config.hpp"
#include "ui/messages/attachment_view.hpp"
#include "ui/messages/chat_window.hpp"
#include "ui/messages/local_time.hpp"

namespace zarnu::ui::messages {

using Element = toolkit::Element<app::AppMsg>;

// What the list shows besides the messages. The parts it refers to must outlive the
// element: it is built at layout.
struct ListInput {
  // The open channel and its history, the own id, the authors' profiles, whether edits
  // are allowed and whether the list sticks to its newest end.
  const app::ServerDirectory& directory;
  const RowHeights& row_heights;
  float list_position = 1.0f;              // 0..1
  std::optional<app::MessageId> editing;   // the message being edited
  std::optional<app::MessageId> deleting;  // the message asking to confirm its delete
  const attachments::AvatarCache& avatars;
  const app::voice_note::VoiceNotes& voice_notes;
  PictureInput pictures;
};

// The whole scrolling area, id "zarnu-messages", anchored at its newest end, inside the
// smooth scroller; it fills the room it is given. Scrolls report `MessagesScrolled`, glide
// frames `Redraw`.
Element scroll_area(const ListInput& input, const config::Config& settings);

// The list for the open channel's history (none: not loaded yet) in a viewport of this
// size (none: unknown), with `today` the local date of this draw.
Element message_list(const ListInput& input, const app::ChannelStore* store,
                     std::optional<ViewportSize> viewport, LocalDate today);

// The text above the messages for these history flags, if any.
std::optional<std::string> status_text(const app::ChannelStore* store);

// The status text at 12 px, muted, centred in the full width with 6 px above and below.
Element status_line(std::string text);

// What the list decides for row `i`.
struct RowFacts {
  std::optional<LocalTime> time;  // none: outside the calendar
  LocalDate date;                 // 1 January 1970 without a time
  bool day_break = false;         // a date line goes above the row
  bool grouped = false;           // continues the previous row's group
  bool own = false;
  bool operator==(const RowFacts&) const = default;
};
RowFacts row_facts(std::span<const app::Message> messages, std::size_t i, app::UserId me);

// The list's full height: padding, status line and the chunks with their gaps.
float list_height(std::span<const float> chunk_heights, bool with_status);

}  // namespace zarnu::ui::messages
