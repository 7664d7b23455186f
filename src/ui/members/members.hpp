// The members column: every known user, the online ones first, each row with avatar and
// presence dot, name, voice room and what the user plays.
#pragma once

#include <cstddef>
#include <optional>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "config/config.hpp"
#include "ui/voice/voice.hpp"

namespace zarnu::ui::members {

using Element = toolkit::Element<app::AppMsg>;

inline constexpr float WIDTH = 200;

// What the column shows: the users with what the rows and the friend's card read of the
// call and the streams, and the part of the list on screen.
struct ColumnInput {
  voice::VoiceInput voice;
  app::ListWindow window;
};

// The column, WIDTH wide, filling the height.
Element column(const ColumnInput& in, const config::Config& settings);

// One user's row; `avatar` is the rail avatar size. `own_viewers` is the own running
// stream's viewer count, none while the stream model holds no running own stream.
Element row(const voice::VoiceInput& in, const app::User& user, bool online, bool show_activity,
            float avatar, std::optional<std::size_t> own_viewers = std::nullopt);

// The characters a name may take beside the badges `reserves` px wide.
unsigned name_budget(float avatar, float reserves);

}  // namespace zarnu::ui::members
