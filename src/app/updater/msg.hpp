// The update: checks, the download with its progress, the hand-over and the banner.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/message_parts.hpp"
#include "update/update.hpp"

namespace zarnu::app::updater {

struct UpdateChecked {
  std::expected<std::optional<update::Manifest>, std::string> result;
};
struct UpdateCheckTick : None {};
struct CheckForUpdates : None {};
struct DownloadUpdate : None {};
struct UpdateProgress {
  update::DownloadEvent event;
};
struct HandOverTimeout : None {};
struct UpdateDismissed : None {};

using Msg = FeatureMsg<UpdateChecked, UpdateCheckTick, CheckForUpdates, DownloadUpdate,
                       UpdateProgress, HandOverTimeout, UpdateDismissed>;

}  // namespace zarnu::app::updater
