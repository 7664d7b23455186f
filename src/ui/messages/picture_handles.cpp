/*
 * Looks up a picture's toolkit image by the picture's address in a per-thread map, and makes and
 * stores one on a miss. The map refers to pictures weakly, so an entry can outlive its picture and
 * is checked on each hit.
 */
#include "ui/messages/picture_handles.hpp"

#include <unordered_map>

namespace zarnu::ui::messages {

namespace {

constexpr std::size_t MAX_HANDLES = 160;  // above both picture caches' entry bounds

struct Kept {
  std::weak_ptr<const attachments::Picture> picture;
  toolkit::ImageHandle handle;
};

}  // namespace

toolkit::ImageHandle image_handle(const std::shared_ptr<const attachments::Picture>& picture) {
  if (!picture) return {};
  thread_local std::unordered_map<const attachments::Picture*, Kept> kept;
  if (auto it = kept.find(picture.get()); it != kept.end()) {
    // The same picture, not a new one at a freed one's address.
    const auto& w = it->second.picture;
    if (!w.expired() && !w.owner_before(picture) && !picture.owner_before(w))
      return it->second.handle;
    kept.erase(it);
  }
  // Expired entries go first. Only if 160 live ones remain is everything dropped, which costs each
  // picture one new handle on its next draw but keeps the map bounded.
  if (kept.size() >= MAX_HANDLES) std::erase_if(kept, [](const auto& e) { return e.second.picture.expired(); });
  if (kept.size() >= MAX_HANDLES) kept.clear();
  auto handle = toolkit::ImageHandle::rgba(static_cast<int>(picture->width),
                                           static_cast<int>(picture->height), picture->rgba);
  kept.emplace(picture.get(), Kept{picture, handle});
  return handle;
}

}  // namespace zarnu::ui::messages
