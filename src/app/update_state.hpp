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
    update::Manifest manifest;
    std::uint64_t received = 0;
  };
  struct Failed {
    update::Manifest manifest;
    std::string error;
  };
  // The user put this version off ("Later" or "Dismiss").
  struct Dismissed {
    std::string version;
  };

  std::variant<Idle, Checking, UpToDate, CheckFailed, Available, Downloading, Failed, Dismissed>
      value;
  // The download's size: the manifest's, then each non-zero total the download reports.
  std::uint64_t download_total = 0;

  bool checking() const { return std::holds_alternative<Checking>(value); }
  bool downloading() const { return std::holds_alternative<Downloading>(value); }

  // An offered update, or one whose download failed, hides until a check finds another
  // version or none; in any other state nothing changes.
  void dismiss() {
    if (const auto* a = std::get_if<Available>(&value))
      value = Dismissed{a->manifest.version};
    else if (const auto* f = std::get_if<Failed>(&value))
      value = Dismissed{f->manifest.version};
  }
};

}  // namespace zarnu::app
