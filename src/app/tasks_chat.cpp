#include <utility>

#include <toolkit/clipboard.hpp>

#include "app/tasks.hpp"
#include "attachments/attachments.hpp"

namespace zarnu::app {

Task history_task(net::api::Api api, platform::Secret token, ChannelId channel,
                  std::optional<MessageId> before) {
  return Task::blocking([api = std::move(api), token = std::move(token), channel, before] {
    auto page = net::api::history(api, token, channel, before);
    if (!page)
      return AppMsg::HistoryLoaded{channel, before,
                                   std::unexpected(net::api::error_text(page.error()))};
    return AppMsg::HistoryLoaded{channel, before, std::move(*page)};
  });
}

Task picture_fetch_task(net::api::Api api, AttachmentId id) {
  return Task::blocking([api = std::move(api), id = std::move(id)]() mutable {
    auto bytes = net::api::download_file(api, id, MAX_PICTURE_BYTES);
    if (!bytes)
      return AppMsg::InlineImageFetched{std::move(id),
                                        std::unexpected(net::api::error_text(bytes.error()))};
    return AppMsg::InlineImageFetched{
        std::move(id), attachments::decode_fit(*bytes, attachments::CHAT_BOX_WIDTH,
                                               attachments::CHAT_BOX_HEIGHT)};
  });
}

std::vector<PickedItem> read_clipboard_pictures(const std::vector<std::string>& files,
                                                const std::optional<toolkit::EncodedImage>& image) {
  std::vector<PickedItem> items;
  for (const std::string& file : files) {
    if (!attachments::is_image_path(file)) continue;
    auto picked = attachments::read_picture_file(file);
    if (picked)
      items.push_back({std::move(*picked)});
    else
      items.push_back({std::move(picked.error())});
  }
  if (!items.empty() || !image) return items;

  std::vector<std::uint8_t> bytes = image->bytes;
  if (image->format == "bmp") {
    auto png = attachments::convert_pasted_bitmap(bytes);
    if (!png) return {PickedItem{std::move(png.error())}};
    bytes = std::move(*png);
  }
  auto picked = attachments::picked_from_bytes(std::string(attachments::PASTED_NAME),
                                               std::move(bytes));
  if (!picked) return {PickedItem{std::move(picked.error())}};
  return {PickedItem{std::move(*picked)}};
}

Task paste_task() {
  return toolkit::clipboard::read_pictures<AppMsg>(
      [](const std::vector<std::string>& files, const std::optional<toolkit::EncodedImage>& image) {
        return AppMsg::FilesPicked{read_clipboard_pictures(files, image)};
      });
}

Task picture_file_task(std::filesystem::path path, std::uint64_t local_id) {
  return Task::blocking([path = std::move(path), local_id] {
    auto picked = attachments::read_picture_file(path);
    if (!picked) return AppMsg::ImageRead{local_id, std::unexpected(std::move(picked.error()))};
    return AppMsg::ImageRead{local_id, attachments::with_preview(std::move(*picked))};
  });
}

Task picture_preview_task(attachments::PickedImage picture, std::uint64_t local_id) {
  return Task::blocking([picture = std::move(picture), local_id]() mutable {
    return AppMsg::ImageRead{local_id, attachments::with_preview(std::move(picture))};
  });
}

Task picture_upload_task(net::api::Api api, platform::Secret token, std::uint64_t local_id,
                         attachments::PickedImage picture) {
  return Task::blocking([api = std::move(api), token = std::move(token), local_id,
                         picture = std::move(picture)] {
    auto uploaded = net::api::upload(api, token, picture.name, picture.bytes, picture.mime);
    if (!uploaded)
      return AppMsg::ImageUploaded{
          local_id, std::unexpected(attachments::upload_error_text(uploaded.error()))};
    return AppMsg::ImageUploaded{local_id, std::move(*uploaded)};
  });
}

Task avatar_file_task(std::filesystem::path path) {
  return Task::blocking([path = std::move(path)] {
    auto picture = attachments::read_picture_file(path);
    if (!picture) return AppMsg::AvatarPrepared{std::unexpected(std::move(picture.error()))};
    return AppMsg::AvatarPrepared{attachments::avatar_png(picture->bytes)};
  });
}

Task avatar_paste_task(std::vector<std::uint8_t> bytes) {
  return Task::blocking(
      [bytes = std::move(bytes)] { return AppMsg::AvatarPrepared{attachments::avatar_png(bytes)}; });
}

Task avatar_fetch_task(net::api::Api api, std::string avatar_id) {
  return Task::blocking([api = std::move(api), avatar_id = std::move(avatar_id)]() mutable {
    auto bytes = net::api::download_file(api, AttachmentId{avatar_id}, MAX_PICTURE_BYTES);
    if (!bytes)
      return AppMsg::AvatarFetched{std::move(avatar_id),
                                   std::unexpected(net::api::error_text(bytes.error()))};
    return AppMsg::AvatarFetched{
        std::move(avatar_id),
        attachments::decode_avatar(*bytes, attachments::AVATAR_UPLOAD_SIDE)};
  });
}

}  // namespace zarnu::app
