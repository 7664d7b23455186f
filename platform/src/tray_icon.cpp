// The process-wide tray event queues and the checks shared by every facility.
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/tray_icon.hpp"
#include "tray_events.hpp"

namespace platform::tray {

namespace {

template <class Event>
class Queue {
 public:
  void push(Event event) {
    std::lock_guard lock(mutex_);
    if (events_.size() < MAX_QUEUED_EVENTS) events_.push_back(std::move(event));
  }
  std::optional<Event> pop() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<Event> events_;
};

Queue<MenuEvent>& menu_queue() {
  static Queue<MenuEvent> queue;
  return queue;
}

Queue<IconEvent>& icon_queue() {
  static Queue<IconEvent> queue;
  return queue;
}

}  // namespace

std::optional<MenuEvent> try_recv_menu_event() {
  return menu_queue().pop();
}

std::optional<IconEvent> try_recv_icon_event() {
  return icon_queue().pop();
}

void push_menu_event(MenuEvent event) {
  menu_queue().push(std::move(event));
}

void push_icon_event(IconEvent event) {
  icon_queue().push(event);
}

void clear_events() {
  menu_queue().clear();
  icon_queue().clear();
}

std::expected<void, Error> check_content(const IconContent& content) {
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < content.menu.size(); ++i) {
    const MenuEntry& entry = content.menu[i];
    if (entry.kind == EntryKind::Separator) {
      if (!entry.id.empty() || !entry.text.empty())
        return std::unexpected(
            Error{fmt::format("menu entry {}: a separator has no id and no text", i + 1)});
      continue;
    }
    if (entry.id.empty())
      return std::unexpected(Error{fmt::format("menu entry {} has no id", i + 1)});
    if (entry.text.empty())
      return std::unexpected(Error{fmt::format("menu entry \"{}\" has no text", entry.id)});
    if (!ids.insert(entry.id).second)
      return std::unexpected(Error{fmt::format("menu id \"{}\" is used twice", entry.id)});
  }

  const Image& image = content.image;
  if (image.width == 0 || image.height == 0)
    return std::unexpected(
        Error{fmt::format("the icon image is empty ({} × {} pixels)", image.width, image.height)});
  if (image.rgba.size() / 4 / image.width != image.height ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::unexpected(Error{fmt::format("the icon image of {} × {} pixels holds {} bytes",
                                             image.width, image.height, image.rgba.size())});
  return {};
}

}  // namespace platform::tray
