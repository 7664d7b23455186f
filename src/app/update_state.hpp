// The main window's self-update state, as the update banner, the version line and the
// sidebar read it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "update/update.hpp"

namespace zarnu::app {

struct UpdateState {
  struct Idle {};
  struct Checking {
    bool manual = false;  // the result is shown even when there is nothing new
  };
  struct UpToDate {};
  struct CheckFailed {
    std::string error;
  };
  struct Available {
    update::Manifest manifest;
  };
  struct Downloading {
    std::string version;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when not known
  };
  struct Failed {
    std::string version;
    std::string error;
  };
  struct Later {
    std::string version;
  };

  std::variant<Idle, Checking, UpToDate, CheckFailed, Available, Downloading, Failed, Later> value;

  bool checking() const { return std::holds_alternative<Checking>(value); }
  bool downloading() const { return std::holds_alternative<Downloading>(value); }

  // "Later": an offered update, or one whose download failed, hides until a newer version
  // is offered; in any other state nothing changes.
  void dismiss() {
    if (const auto* a = std::get_if<Available>(&value))
      value = Later{a->manifest.version};
    else if (const auto* f = std::get_if<Failed>(&value))
      value = Later{f->version};
  }
};

}  // namespace zarnu::app
