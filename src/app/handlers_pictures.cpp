// Pictures of the chat: pasted or dropped pictures for the next message, their reading
// and upload, a send that waits for them, and the pictures fetched for the message list
// and for avatars.
#include <utility>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/tasks.hpp"
#include "attachments/attachments.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"

namespace zarnu::app {

namespace {

// Built from the constant, so the text follows a change of the limit. Pasting and dropping share
// it.
std::string limit_text() {
  return "A message can carry at most " + std::to_string(MAX_PENDING_PICTURES) + " images.";
}

// The display name of a dropped file: its file name, or "image" when it has none that is
// text.
std::string drop_name(const std::filesystem::path& path, std::string_view fallback) {
  // "/tmp/cat.png" gives "cat.png", while "/tmp/" has no file name and gives the fallback. File
  // names may hold bytes that are not UTF-8, and those must not reach the chat's text.
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// Decides where a new picture goes: to the avatar while the user's own profile is open, otherwise
// to the next message.
bool own_profile_open(const Session& s) {
  return s.page == Page::Profile && s.profile.profile_user == s.directory.me.id;
}

}  // namespace

// Pasted or picked items become the avatar or attachments of the next message. For an attachment,
// the read task reports back with the id that was given here.
Task App::on_files_picked(std::vector<PickedItem> items) {
  Session* s = session();
  if (s == nullptr) return {};
  if (own_profile_open(*s)) {
    // The first picture becomes the avatar; error items are skipped.
    for (PickedItem& item : items)
      if (auto* picture = std::get_if<attachments::PickedImage>(&item.value)) {
        // The return below ends the loop, so only the first picture is used. The saving mark stays
        // on until the profile answer or an error clears it.
        s->profile.profile_saving = true;
        s->profile.profile_notice.reset();
        return avatar_paste_task(std::move(picture->bytes));
      }
    // Reached when no item was a picture, which includes an empty list.
    s->profile.profile_notice = "No picture on the clipboard.";
    return {};
  }
  std::vector<Task> reads;
  for (PickedItem& item : items) {
    // Checked for every item, as each one added takes a place. With one place left and two
    // pictures, the first is read and the second only brings the notice; reads already collected
    // still run.
    if (s->pictures.attachments.full()) {
      s->chat.composer_notice = limit_text();
      break;
    }
    if (auto* picture = std::get_if<attachments::PickedImage>(&item.value)) {
      // The name is read before the picture is moved into the task.
      const std::uint64_t id = s->pictures.attachments.add(picture->name);
      reads.push_back(picture_preview_task(std::move(*picture), id));
    } else {
      // An item that failed takes a place too and carries its error text, so the user sees what
      // went wrong. It has nothing to read, so it gets no task.
      s->pictures.attachments.add("pasted image", std::get<std::string>(std::move(item.value)));
    }
  }
  return Task::batch(std::move(reads));
}

// Second step of an attachment: the picture is read, its preview is shown and the upload starts.
Task App::on_image_read(AppMsg::ImageRead read) {
  Session* s = session();
  if (s == nullptr) return {};
  if (!read.image) {
    // A failed read is entered as a failed upload, so a send that waits for this picture is not
    // held up for good. If ids come back, that send goes out now.
    if (auto ids =
            s->pictures.attachments.upload_finished(read.local_id, std::move(read.image.error())))
      send_composed(*s, std::move(*ids));
    return {};
  }
  std::optional<attachments::Picture> preview = std::move(read.image->preview);
  // A moved-from optional still counts as filled. The reset makes it truly empty before the image
  // goes on to the upload.
  read.image->preview.reset();
  // If the preview finds no place under this id, there is nothing to upload for.
  if (!s->pictures.attachments.set_preview(read.local_id, std::move(preview))) return {};
  return picture_upload_task(s->api, s->token, read.local_id, std::move(*read.image));
}

Task App::on_image_uploaded(AppMsg::ImageUploaded uploaded) {
  Session* s = session();
  if (s == nullptr) return {};
  // Joins both outcomes into the one type that upload_finished takes: the attachment or the error
  // text.
  std::variant<net::proto::Attachment, std::string> result;
  if (uploaded.result) {
    log::info(TARGET, "image uploaded",
              {{"id", uploaded.result->id.value}, {"size", std::to_string(uploaded.result->size)}});
    result = std::move(*uploaded.result);
  } else {
    log::warn(TARGET, "image upload failed", {{"error", uploaded.result.error()}});
    result = std::move(uploaded.result.error());
  }
  if (auto ids = s->pictures.attachments.upload_finished(uploaded.local_id, std::move(result)))
    send_composed(*s, std::move(*ids));
  return {};
}

Task App::on_attachment_removed(std::uint64_t local_id) {
  Session* s = session();
  if (s == nullptr) return {};
  // Removing a picture can also release a waiting send, just as a finished upload does.
  if (auto ids = s->pictures.attachments.remove(local_id)) send_composed(*s, std::move(*ids));
  return {};
}

Task App::on_inline_image_fetched(AppMsg::InlineImageFetched fetched) {
  Session* s = session();
  if (s == nullptr) return {};
  if (!fetched.picture)
    log::warn(TARGET, "inline image unavailable",
              {{"id", fetched.id.value}, {"error", fetched.picture.error()}});
  // A failure goes into the cache as well, under the same id. The insert comes after the log line
  // because it moves the error away.
  s->pictures.image_cache.insert(fetched.id.value, std::move(fetched.picture));
  log::debug(TARGET, "inline image cache",
             {{"cached", std::to_string(s->pictures.image_cache.size())},
              {"kib", std::to_string(s->pictures.image_cache.bytes() / 1024)}});
  return {};
}

Task App::on_avatar_fetched(AppMsg::AvatarFetched fetched) {
  Session* s = session();
  if (s == nullptr) return {};
  if (!fetched.picture) {
    log::debug(TARGET, "avatar not loaded", {{"error", fetched.picture.error()}});
    // The failure is kept under the key in place of a picture, so the cache knows this avatar was
    // tried.
    s->pictures.avatar_cache.insert(
        fetched.key, attachments::AvatarCache::Failed{std::move(fetched.picture.error())});
    return {};
  }
  // Shared and const: whoever still holds the picture can go on using it after the cache lets it
  // go.
  s->pictures.avatar_cache.insert(
      fetched.key, std::make_shared<const attachments::Picture>(std::move(*fetched.picture)));
  return {};
}

Task App::on_file_dropped(const std::filesystem::path& path) {
  Session* s = session();
  if (s == nullptr) return {};
  // Cleared before the other checks, so the hover mark also ends when the file is refused.
  s->chat.file_hovering = false;
  const bool image = attachments::is_image_path(path);
  // A file that is no image falls through to the notice below, also on the user's own profile.
  if (own_profile_open(*s) && image) {
    s->profile.profile_saving = true;
    s->profile.profile_notice.reset();
    return avatar_file_task(path);
  }
  if (!image) {
    s->chat.composer_notice = drop_name(path, "That file") +
                              " is not an image: only PNG, JPEG, GIF and WebP can be attached.";
    return {};
  }
  // The chat comes up before the limit is checked, so the notice about the limit appears there
  // too.
  s->page = Page::Chat;
  if (s->pictures.attachments.full()) {
    s->chat.composer_notice = limit_text();
    return {};
  }
  const std::uint64_t id = s->pictures.attachments.add(drop_name(path, "image"));
  return picture_file_task(path, id);
}

// Pictures pasted, picked, uploaded and fetched, and the avatars.
Task App::on_pictures(pictures::Msg msg) {
  return std::visit(
      Overloaded{
          [&](AppMsg::PasteRequested) -> Task {
            // Checked here because the paste task itself takes no session; the other handlers
            // check on their own.
            if (session() == nullptr) return {};
            return paste_task();
          },
          [&](AppMsg::FilesPicked m) -> Task { return on_files_picked(std::move(m.items)); },
          [&](AppMsg::ImageRead m) -> Task { return on_image_read(std::move(m)); },
          [&](AppMsg::ImageUploaded m) -> Task { return on_image_uploaded(std::move(m)); },
          [&](AppMsg::AttachmentRemoved m) -> Task { return on_attachment_removed(m.local_id); },
          [&](AppMsg::InlineImageFetched m) -> Task {
            return on_inline_image_fetched(std::move(m));
          },
          [&](AppMsg::AvatarFetched m) -> Task { return on_avatar_fetched(std::move(m)); },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
