#include "platform/fake_tray_icon.hpp"

#include <algorithm>

#include "tray_events.hpp"

namespace platform::tray {

namespace {

MenuEntry* find_check(IconContent& content, std::string_view id) {
  auto it = std::ranges::find_if(content.menu, [&](const MenuEntry& entry) {
    return entry.kind == EntryKind::Check && entry.id == id;
  });
  return it == content.menu.end() ? nullptr : &*it;
}

class FakeTrayIcon final : public TrayIcon {
 public:
  FakeTrayIcon(std::shared_ptr<FakeFacility::Shown> shown,
               std::shared_ptr<const std::optional<std::string>> tooltip_failure)
      : shown_(std::move(shown)), tooltip_failure_(std::move(tooltip_failure)) {}
  ~FakeTrayIcon() override { shown_->visible = false; }

  std::expected<void, Error> set_tooltip(std::string_view text) override {
    ++shown_->tooltip_calls;
    if (*tooltip_failure_) return std::unexpected(Error{**tooltip_failure_});
    shown_->content.tooltip = text;
    return {};
  }

  void set_checked(std::string_view id, bool checked) override {
    if (MenuEntry* entry = find_check(shown_->content, id)) entry->checked = checked;
  }

  std::optional<bool> checked(std::string_view id) const override {
    if (MenuEntry* entry = find_check(shown_->content, id)) return entry->checked;
    return std::nullopt;
  }

 private:
  std::shared_ptr<FakeFacility::Shown> shown_;
  std::shared_ptr<const std::optional<std::string>> tooltip_failure_;
};

}  // namespace

FakeFacility::FakeFacility() {
  clear_events();
}

void FakeFacility::fail_tooltip(std::string message) {
  *tooltip_failure_ = std::move(message);
}

void FakeFacility::choose(std::string_view id) {
  if (shown_ && shown_->visible) {
    if (MenuEntry* entry = find_check(shown_->content, id)) entry->checked = !entry->checked;
  }
  push_menu_event(MenuEvent{std::string(id)});
}

void FakeFacility::icon_event(IconEvent event) {
  push_icon_event(event);
}

std::expected<std::unique_ptr<TrayIcon>, Error> FakeFacility::create(const IconContent& content) {
  if (auto checked = check_content(content); !checked) return std::unexpected(checked.error());
  if (create_failure_) {
    Error error{*create_failure_};
    create_failure_.reset();
    return std::unexpected(std::move(error));
  }
  shown_ = std::make_shared<Shown>(Shown{.visible = true, .content = content, .tooltip_calls = 0});
  return std::make_unique<FakeTrayIcon>(shown_, tooltip_failure_);
}

}  // namespace platform::tray
