// A scripted notification area for tests: records the icon it shows, plays menu and icon
// events into the process-wide queues, and fails the operations a test scripts to fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray_icon.hpp"

namespace platform::tray {

class FakeFacility final : public Facility {
 public:
  // What the shown icon looks like now.
  struct Shown {
    bool visible = true;  // false once the TrayIcon is destroyed
    IconContent content;  // check marks and tooltip kept current
    std::size_t tooltip_calls = 0;
  };

  // Empties the process-wide event queues.
  FakeFacility();

  // The next `create` fails with this message after the content checks pass.
  void fail_create(std::string message) { create_failure_ = std::move(message); }
  // Every later `set_tooltip` fails with this message and changes nothing.
  void fail_tooltip(std::string message);

  // The icon of the last successful `create`; none before.
  const Shown* shown() const { return shown_.get(); }

  // The user chooses the menu entry `id`: a check item's mark is toggled first, then the
  // event is queued. An id the menu does not hold is queued as it is.
  void choose(std::string_view id);
  // Queues an icon event as the system reports it.
  void icon_event(IconEvent event);

  std::expected<std::unique_ptr<TrayIcon>, Error> create(const IconContent& content) override;

 private:
  std::optional<std::string> create_failure_;
  // Shared with the icon, which may outlive the facility.
  std::shared_ptr<std::optional<std::string>> tooltip_failure_ =
      std::make_shared<std::optional<std::string>>();
  std::shared_ptr<Shown> shown_;
};

}  // namespace platform::tray
