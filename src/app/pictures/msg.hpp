// Pictures: pasted and picked files, their uploads, and the pictures and avatars fetched
// for the messages and members shown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/engine_seams.hpp"
#include "app/message_parts.hpp"
#include "attachments/attachments.hpp"
#include "net/proto/ids.hpp"
#include "net/proto/records.hpp"

namespace zarnu::app::pictures {

using net::proto::AttachmentId;

// Carries picture work between the app and its background jobs as plain values. Reading and
// uploading a picked file answer separately, and a removal can come as well; the shared local_id
// tells which pending file is meant. Fetched pictures are matched by attachment id or avatar key
// instead.
struct PasteRequested : None {};
struct FilesPicked {
  std::vector<PickedItem> items;
};
struct ImageRead {
  std::uint64_t local_id = 0;
  std::expected<attachments::PickedImage, std::string> image;
};
struct ImageUploaded {
  std::uint64_t local_id = 0;
  // A failure arrives as the error text in place of the attachment.
  std::expected<net::proto::Attachment, std::string> result;
};
struct AttachmentRemoved {
  std::uint64_t local_id = 0;
};
struct InlineImageFetched {
  AttachmentId id;
  std::expected<attachments::Picture, std::string> picture;
};
struct AvatarFetched {
  std::string key;
  std::expected<attachments::Picture, std::string> picture;
};

using Msg = FeatureMsg<PasteRequested, FilesPicked, ImageRead, ImageUploaded, AttachmentRemoved,
                       InlineImageFetched, AvatarFetched>;

}  // namespace zarnu::app::pictures
