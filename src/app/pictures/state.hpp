// The pictures of a session: those fetched for the messages and the avatars, and those
// waiting to go out with the next message.
#pragma once

#include "app/pending_attachments.hpp"
#include "attachments/avatar_cache.hpp"
#include "attachments/image_cache.hpp"

namespace zarnu::app::pictures {

struct State {
  attachments::ImageCache image_cache;
  attachments::AvatarCache avatar_cache;
  PendingAttachments attachments;
};

}  // namespace zarnu::app::pictures
