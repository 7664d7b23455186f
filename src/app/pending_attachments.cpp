/*
 * Follows each picture from being added to being uploaded or failed, and decides when a message
 * held back for them may go. An item normally moves from Reading through `set_preview` to
 * Uploading, and `upload_finished` gives its end state. `refresh_waiting` arms `send_when_ready`
 * while items are under way; after that `remove` and `upload_finished` both end in `settle`, which
 * hands out the ids once and disarms. Results are matched by local id, since positions shift when
 * items are removed.
 */
#include "app/pending_attachments.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::app {

std::uint64_t PendingAttachments::add(std::string name, std::optional<std::string> failure) {
  // Ids are not reused, even after `clear()`, so a late result for a removed picture cannot land
  // on a newer one.
  const std::uint64_t id = next_local_id++;
  PendingAttachment item{id, std::move(name), std::nullopt, {}};
  if (failure) item.state.value = AttachmentState::Failed{std::move(*failure)};
  items.push_back(std::move(item));
  return id;
}

// The pointer leads into `items`, so adding, removing or clearing may leave it dangling.
const PendingAttachment* PendingAttachments::find(std::uint64_t local_id) const {
  auto it = std::ranges::find(items, local_id, &PendingAttachment::local_id);
  return it == items.end() ? nullptr : &*it;
}

Readiness PendingAttachments::readiness() const {
  if (items.empty()) return {Readiness::NoPictures{}};
  // A failure outweighs uploads still running: one Failed and one Uploading give Failed, not
  // Waiting.
  if (std::ranges::any_of(items, [](const auto& i) { return i.state.failed() != nullptr; }))
    return {Readiness::Failed{}};
  std::vector<AttachmentId> ids;
  for (const auto& i : items) {
    const auto* up = std::get_if<AttachmentState::Uploaded>(&i.state.value);
    // Failed was ruled out above, so this item is still Reading or Uploading.
    if (up == nullptr) return {Readiness::Waiting{}};
    ids.push_back(up->attachment.id);
  }
  return {Readiness::Ready{std::move(ids)}};
}

bool PendingAttachments::any_in_flight() const {
  return std::ranges::any_of(items, [](const auto& i) { return i.state.in_flight(); });
}

Readiness PendingAttachments::refresh_waiting() {
  Readiness r = readiness();
  // Any other readiness also disarms a send that was waiting.
  send_when_ready = std::holds_alternative<Readiness::Waiting>(r.value);
  return r;
}

void PendingAttachments::clear() {
  items.clear();
  send_when_ready = false;
}

bool PendingAttachments::set_preview(std::uint64_t local_id,
                                     std::optional<attachments::Picture> preview) {
  auto it = std::ranges::find(items, local_id, &PendingAttachment::local_id);
  if (it == items.end() || !std::holds_alternative<AttachmentState::Reading>(it->state.value))
    return false;
  // Without a usable preview the item still moves on to Uploading, just with no image to show.
  if (preview && preview->width > 0 && preview->height > 0)
    it->preview = toolkit::ImageHandle::rgba(static_cast<int>(preview->width),
                                             static_cast<int>(preview->height),
                                             std::move(preview->rgba));
  it->state.value = AttachmentState::Uploading{};
  return true;
}

// Taking away the last unfinished picture can release a waiting send: with A uploaded and B
// uploading, removing B returns A's id.
std::optional<std::vector<AttachmentId>> PendingAttachments::remove(std::uint64_t local_id) {
  std::erase_if(items, [&](const auto& i) { return i.local_id == local_id; });
  return settle();
}

std::optional<std::vector<AttachmentId>> PendingAttachments::upload_finished(
    std::uint64_t local_id, std::variant<net::proto::Attachment, std::string> result) {
  auto it = std::ranges::find(items, local_id, &PendingAttachment::local_id);
  // Reading is let through too, so a picture can fail before its upload starts.
  if (it == items.end() || std::holds_alternative<AttachmentState::Uploaded>(it->state.value))
    return std::nullopt;
  if (auto* a = std::get_if<net::proto::Attachment>(&result))
    it->state.value = AttachmentState::Uploaded{std::move(*a)};
  else
    it->state.value = AttachmentState::Failed{std::get<std::string>(std::move(result))};
  return settle();
}

// `nullopt` means nothing to send now, while an empty list means send without pictures, as when
// the only picture was removed during the wait.
std::optional<std::vector<AttachmentId>> PendingAttachments::settle() {
  if (!send_when_ready) return std::nullopt;
  Readiness r = readiness();
  return std::visit(
      [&](auto& v) -> std::optional<std::vector<AttachmentId>> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Readiness::Waiting>) {
          return std::nullopt;
        } else {
          // Disarmed on failure as well: removing the failed picture later does not send by
          // itself.
          send_when_ready = false;
          if constexpr (std::is_same_v<T, Readiness::Ready>) return std::move(v.ids);
          if constexpr (std::is_same_v<T, Readiness::NoPictures>)
            return std::vector<AttachmentId>{};
          return std::nullopt;
        }
      },
      r.value);
}

// Only the first failure's reason is quoted, in item order; three failures give the count 3 and
// that one reason.
std::optional<std::string> attachment_failure_text(const std::vector<PendingAttachment>& items) {
  std::size_t n = 0;
  const AttachmentState::Failed* first = nullptr;
  for (const auto& i : items) {
    if (const auto* f = i.state.failed()) {
      if (first == nullptr) first = f;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  if (n == 1) return first->reason + " Remove it to send.";
  return fmt::format("{} images could not be attached ({}). Remove them to send.", n,
                     first->reason);
}

EditOutcome edit_outcome(std::string_view previous, std::string_view text, bool has_attachments) {
  const std::string_view before = text::trim(previous);
  const std::string_view after = text::trim(text);
  // Compared before the check for empty text, so a message that was blank and stays blank is
  // Unchanged, not Delete.
  if (after == before) return {EditOutcome::Unchanged{}};
  // With attachments, emptied text is a change to an empty string, and the message stays.
  if (after.empty() && !has_attachments) return {EditOutcome::Delete{}};
  return {EditOutcome::Changed{std::string(after)}};
}

}  // namespace zarnu::app
