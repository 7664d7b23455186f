#include "viewer/awake/awake.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "switches/switches.hpp"

namespace zarnu::viewer::awake {

KeepAwake::KeepAwake(std::string reason, bool off,
                     std::unique_ptr<platform::keep_awake::Backend> backend)
    : reason_(std::move(reason)), off_(off), backend_(std::move(backend)) {}

KeepAwake::~KeepAwake() {
  set(false);
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : reason_(std::move(other.reason_)),
      off_(other.off_),
      held_(std::exchange(other.held_, false)),
      backend_(std::move(other.backend_)) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this == &other) return *this;
  set(false);
  reason_ = std::move(other.reason_);
  off_ = other.off_;
  held_ = std::exchange(other.held_, false);
  backend_ = std::move(other.backend_);
  return *this;
}

void KeepAwake::set(bool on) {
  if (on) {
    if (off_ || held_) return;
    held_ = true;
    const platform::keep_awake::HoldResult result =
        backend_ ? backend_->hold(reason_) : platform::keep_awake::HoldResult{};
    if (result.sleep_error)
      log::debug(TARGET, "system sleep not inhibited", {{"error", *result.sleep_error}});
    // Held all the same: the next change releases what the hold did take.
    if (result.display_error) {
      log::warn(TARGET, "screen saver inhibit failed: the display may still turn off",
                {{"error", *result.display_error}});
      return;
    }
    log::info(TARGET, "display kept awake " + reason_);
    return;
  }
  if (!held_) return;
  held_ = false;
  if (backend_) backend_->release();
  log::info(TARGET, "display keep-awake released (" + reason_ + ")");
}

bool disabled() {
  const char* value = std::getenv("ZARNU_NO_KEEP_AWAKE");
  return switches::parse::trimmed_flag(value ? std::optional<std::string_view>(value)
                                             : std::nullopt);
}

}  // namespace zarnu::viewer::awake
