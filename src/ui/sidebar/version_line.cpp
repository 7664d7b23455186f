#include "ui/sidebar/version_line.hpp"

#include <fmt/format.h>

#include "net/ws_link.hpp"

namespace zarnu::ui::sidebar {

std::string version_line(const app::UpdateState& update) {
  using app::UpdateState;
  struct Addition {
    std::string operator()(const UpdateState::Idle&) const { return {}; }
    std::string operator()(const UpdateState::Checking&) const {
      return " \u00B7 checking for updates\u2026";
    }
    std::string operator()(const UpdateState::UpToDate&) const { return " \u00B7 up to date"; }
    std::string operator()(const UpdateState::CheckFailed& s) const {
      return fmt::format(" \u00B7 check failed: {}", s.error);
    }
    std::string operator()(const UpdateState::Available& s) const {
      return fmt::format(" \u00B7 {} available", s.manifest.version);
    }
    std::string operator()(const UpdateState::Downloading& s) const {
      return fmt::format(" \u00B7 downloading {}\u2026", s.manifest.version);
    }
    std::string operator()(const UpdateState::Failed& s) const {
      return fmt::format(" \u00B7 {} available", s.manifest.version);
    }
    std::string operator()(const UpdateState::Dismissed& s) const {
      return fmt::format(" \u00B7 {} available (later)", s.version);
    }
  };
  return fmt::format("v{}{}", net::ws::CLIENT_VERSION, std::visit(Addition{}, update.value));
}

}  // namespace zarnu::ui::sidebar
