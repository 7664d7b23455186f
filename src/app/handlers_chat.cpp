// The chat page: opening a channel, Enter in the composer (send, save an edit, ask to
// delete), history pages, the jump to the newest messages, editing and deleting, the
// emoji picker, and the media fetched around the scroll position.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "attachments/attachments.hpp"
#include "emoji/emoji.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::app {

namespace {

// The composer gets its text back from before the edit.
void end_edit(Session& s) {
  // Without an edit the composer stays as it is, so callers need not check first. The saved text
  // has to be moved out before the reset destroys it.
  if (s.chat.edit) s.chat.composer = std::move(s.chat.edit->saved_composer);
  s.chat.edit.reset();
}

}  // namespace

Task App::on_channel_selected(ChannelId channel) {
  Session* s = session();
  if (s == nullptr) return {};
  s->chat.composer_notice.reset();
  s->page = Page::Chat;
  // Set before the media prefetch below, which orders its work outward from this position and
  // reads the channel selected in the next line.
  s->chat.list_position = 1.0f;
  Task follow_ups = chat_follow_ups(s->directory.select_channel(channel));
  return Task::batch({std::move(follow_ups), prefetch_visible_media(), focus_composer()});
}

// Enter means one of two things: with an edit open it settles that edit, and the sending part
// below is not reached; otherwise it sends the composer's text and pictures.
Task App::on_composer_submitted() {
  Session* s = session();
  if (s == nullptr) return {};

  if (s->chat.edit) {
    const EditOutcome outcome =
        edit_outcome(s->chat.edit->previous_text, s->chat.composer, s->chat.edit->has_attachments);
    if (std::holds_alternative<EditOutcome::Unchanged>(outcome.value)) {
      end_edit(*s);
      return focus_composer();
    }
    if (std::holds_alternative<EditOutcome::Delete>(outcome.value)) {
      // Only asks: the edit stays open and nothing is sent until ConfirmDelete arrives.
      s->chat.delete_pending = s->chat.edit->message;
      return focus_composer();
    }
    // Offline or refused, the edit and the composer's text both stay, so another Enter can try
    // again.
    if (!s->link_up()) {
      s->chat.composer_notice = "Offline: edit not saved.";
      return {};
    }
    net::proto::client::MsgEdit edit{s->chat.edit->message,
                                     std::get<EditOutcome::Changed>(outcome.value).text};
    if (auto refused = offer(*s, net::proto::ClientMsg{std::move(edit)})) {
      s->chat.composer_notice = "Could not save: " + *refused;
      return {};
    }
    end_edit(*s);
    return focus_composer();
  }

  // White space alone counts as no text, but pictures may go out without any. With neither, Enter
  // does nothing.
  const bool has_text = !text::trim(s->chat.composer).empty();
  if (!has_text && s->pictures.attachments.items.empty()) return {};
  if (!s->directory.current_channel) return {};
  if (!s->link_up()) {
    s->chat.composer_notice = "Offline: message not sent.";
    return {};
  }
  // The pictures decide what happens now: ready ones go out with their ids, and no pictures means
  // a message of text alone.
  const Readiness ready = s->pictures.attachments.refresh_waiting();
  if (const auto* r = std::get_if<Readiness::Ready>(&ready.value)) {
    send_composed(*s, r->ids);
  } else if (std::holds_alternative<Readiness::NoPictures>(ready.value)) {
    send_composed(*s, {});
  }
  // Waiting: the last upload sends it; Failed: the strip tells what to remove.
  return {};
}

Task App::on_history_loaded(AppMsg::HistoryLoaded loaded) {
  Session* s = session();
  if (s == nullptr) return {};
  if (!loaded.page) {
    s->mark_history_failed(loaded.channel);
    s->chat.composer_notice = "Could not load history: " + loaded.page.error();
    // A missing `older_before` marks a request for the newest page. Only such a page settles the
    // unheard state, and a null pointer reports that it could not be loaded.
    if (!loaded.older_before) s->resolve_unheard(loaded.channel, nullptr);
    return {};
  }
  const bool older = loaded.older_before.has_value();
  log::debug(TARGET, "history loaded",
             {{"channel", std::to_string(loaded.channel.value)},
              {"count", std::to_string(loaded.page->messages.size())},
              {"has_more", loaded.page->has_more ? "true" : "false"},
              {"older", older ? "true" : "false"}});
  if (!older) s->resolve_unheard(loaded.channel, &loaded.page->messages);
  s->merge_history(loaded.channel, older, *loaded.page);
  // Runs after the merge, so the new page's messages are among those looked at.
  std::vector<Task> tasks{prefetch_visible_media()};
  // The view moves only for a newest page of the channel still shown, and only while it sticks to
  // the newest messages. An older page, or an answer for a channel left meanwhile, must not pull
  // the reader away.
  if (!older && s->directory.current_channel == loaded.channel && s->directory.stick_to_newest)
    tasks.push_back(scroll_messages_to_newest());
  return Task::batch(std::move(tasks));
}

Task App::on_jump_to_newest() {
  Session* s = session();
  if (s == nullptr) return {};
  return chat_follow_ups(s->jump_to_newest());
}

Task App::on_edit_message(MessageId message) {
  Session* s = session();
  if (s == nullptr || !s->directory.current_channel) return {};
  const ChannelId channel = *s->directory.current_channel;
  const ChannelStore* store = s->directory.channel_store(channel);
  const Message* m = store != nullptr ? store->find(message) : nullptr;
  // Refuses a message that is not in the current channel's store, and one written by somebody
  // else.
  if (m == nullptr || m->author_id != s->directory.me.id) return {};
  // Ending an earlier edit first brings the real draft back before it is saved again. With the
  // draft "hi" and message A open for editing, choosing B restores "hi", saves it and then shows
  // B's text; without this step A's text would be saved as the draft.
  end_edit(*s);
  s->chat.delete_pending.reset();
  // Keeps the message's old text for comparison on Enter and the draft for later, so it must come
  // before the composer is overwritten.
  s->chat.edit = EditState{message, channel, m->content, s->chat.composer, !m->attachments.empty()};
  s->chat.composer = m->content;
  return focus_composer();
}

Task App::on_cancel_edit() {
  Session* s = session();
  if (s == nullptr) return {};
  end_edit(*s);
  s->chat.delete_pending.reset();
  return focus_composer();
}

Task App::on_confirm_delete(MessageId message) {
  Session* s = session();
  if (s == nullptr) return {};
  // The question is answered whatever happens next, so a refused deletion has to be asked for
  // anew.
  s->chat.delete_pending.reset();
  if (!s->link_up()) {
    s->chat.composer_notice = "Offline: not deleted.";
  } else if (auto refused =
                 offer(*s, net::proto::ClientMsg{net::proto::client::MsgDelete{message}})) {
    s->chat.composer_notice = "Could not delete: " + *refused;
  }
  // An edit of this message ends and gives the draft back; an edit of another message goes on.
  if (s->chat.edit && s->chat.edit->message == message) end_edit(*s);
  return focus_composer();
}

Task App::on_emoji_picker_toggled() {
  Session* s = session();
  if (s == nullptr) return {};
  s->chat.emoji_picker_open = !s->chat.emoji_picker_open;
  // The flag is already flipped here, so this is the closing case. Opening starts with an empty
  // search and drops the channel box.
  if (!s->chat.emoji_picker_open) return focus_composer();
  s->chat.emoji_search.clear();
  s->channels.channel_box.reset();
  return Task::focus(std::string(EMOJI_SEARCH_ID));
}

Task App::prefetch_visible_media() {
  Session* s = session();
  if (s == nullptr || !s->directory.current_channel) return {};
  const ChannelStore* store = s->directory.channel_store(*s->directory.current_channel);
  // Nothing is fetched until the channel's history has been loaded and holds a message.
  if (store == nullptr || !store->loaded || store->messages.empty()) return {};

  std::vector<Task> fetches;
  // Voice messages whose waveform nobody asked for yet.
  voice_note::Effects voice;
  for (AttachmentId& id : s->voice_note.voice_notes.waveforms_to_fetch(
           store->messages, store->messages.size(), s->chat.list_position))
    voice.push_back(voice_note::effect::Fetch{std::move(id)});
  fetches.push_back(s->run_voice_note_effects(std::move(voice), services.now()));
  // Counts attachments looked at, not fetches started: audio, oversized and already cached ones
  // use up the limit too. Repeated calls at one position therefore stay with the same nearest
  // attachments instead of reaching further out each time.
  std::size_t looked_at = 0;
  for (std::size_t index :
       attachments::outward_order(store->messages.size(), s->chat.list_position)) {
    for (const net::proto::Attachment& a : store->messages[index].attachments) {
      if (looked_at == PREFETCH_ATTACHMENTS) break;
      ++looked_at;
      // Widened before multiplying: 65536 by 65536 is 4294967296, which a 32-bit product would
      // wrap to 0 and so let past the pixel limit.
      const std::uint64_t pixels = std::uint64_t{a.width} * std::uint64_t{a.height};
      if (attachments::is_audio(a) || pixels > MAX_INLINE_PIXELS || a.size > MAX_PICTURE_BYTES)
        continue;
      if (s->pictures.image_cache.request(a.id.value))
        fetches.push_back(picture_fetch_task(s->api, a.id));
    }
    // The break above leaves only the inner loop, so the limit is tested again to end the outer
    // one.
    if (looked_at == PREFETCH_ATTACHMENTS) break;
  }
  return Task::batch(std::move(fetches));
}

Task App::fetch_missing_avatars() {
  Session* s = session();
  if (s == nullptr) return {};
  std::vector<Task> fetches;
  std::set<std::string> asked;
  for (const auto& [user, profile] : s->directory.profiles) {
    if (!profile.avatar || profile.avatar->empty()) continue;
    const std::string& id = *profile.avatar;
    // Two profiles may name the same avatar; the set lets its id through once per call.
    if (s->pictures.avatar_cache.contains(id) || !asked.insert(id).second) continue;
    // Entered before the fetch runs, so a later call finds the id in the cache and does not ask
    // again.
    s->pictures.avatar_cache.insert(id, attachments::AvatarCache::Loading{});
    fetches.push_back(avatar_fetch_task(s->api, id));
  }
  return Task::batch(std::move(fetches));
}

// The chat: the channel shown, the composer, the list, the emoji picker and a message's actions.
Task App::on_chat(chat::Msg msg) {
  return std::visit(
      Overloaded{
          [&](AppMsg::ChannelSelected m) -> Task { return on_channel_selected(m.channel); },
          [&](AppMsg::ComposerEdited m) -> Task {
            if (Session* s = session()) s->chat.composer = std::move(m.text);
            return {};
          },
          [&](AppMsg::ComposerSubmitted) -> Task { return on_composer_submitted(); },
          [&](AppMsg::MessagesScrolled m) -> Task { return on_messages_scrolled(m.viewport); },
          [&](AppMsg::JumpToNewest) -> Task { return on_jump_to_newest(); },
          [&](AppMsg::RowMeasured m) -> Task {
            Session* s = session();
            // Drops NaN, infinite and negative heights before they can enter the stored row
            // heights; 0 is accepted.
            if (s != nullptr && std::isfinite(m.height) && m.height >= 0)
              s->chat.row_heights[m.message] = m.height;
            return {};
          },
          [&](AppMsg::OpenLink m) -> Task {
            open_link(m.text);
            return {};
          },
          [&](AppMsg::EmojiPickerToggled) -> Task { return on_emoji_picker_toggled(); },
          [&](AppMsg::EmojiCategoryPicked m) -> Task {
            if (Session* s = session())
              s->chat.emoji_category = m.category, s->chat.emoji_search.clear();
            return {};
          },
          [&](AppMsg::EmojiSearchEdited m) -> Task {
            if (Session* s = session()) s->chat.emoji_search = std::move(m.text);
            return {};
          },
          [&](AppMsg::EmojiPicked m) -> Task {
            Session* s = session();
            if (s == nullptr) return {};
            // Appends at the end of the text, wherever the cursor stands.
            s->chat.composer += m.text;
            return focus_composer();
          },
          [&](AppMsg::EmojiCompleted m) -> Task {
            Session* s = session();
            if (s == nullptr) return {};
            s->chat.composer = emoji::complete(s->chat.composer, m.text);
            return focus_composer();
          },
          [&](AppMsg::EmojiPickerClosed) -> Task {
            if (Session* s = session()) s->chat.emoji_picker_open = false;
            return {};
          },
          [&](AppMsg::HistoryLoaded m) -> Task { return on_history_loaded(std::move(m)); },
          [&](AppMsg::EditMessage m) -> Task { return on_edit_message(m.message); },
          [&](AppMsg::CancelEdit) -> Task { return on_cancel_edit(); },
          [&](AppMsg::AskDelete m) -> Task {
            // Sets the question only; on_confirm_delete sends the deletion.
            if (Session* s = session()) s->chat.delete_pending = m.message;
            return {};
          },
          [&](AppMsg::ConfirmDelete m) -> Task { return on_confirm_delete(m.message); },
          [&](AppMsg::CancelDelete) -> Task {
            if (Session* s = session()) s->chat.delete_pending.reset();
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
