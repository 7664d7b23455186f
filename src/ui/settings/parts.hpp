// Small builders the settings sections share.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::settings::parts {

using Element = toolkit::Element<app::AppMsg>;

// The message a control sends for one change.
template <class Kind>
app::AppMsg changed(Kind kind) {
  return app::AppMsg::SettingChanged{app::SettingChange{std::move(kind)}};
}

// An 11 px line that wraps.
inline toolkit::Text note(std::string text, toolkit::Color colour) {
  return toolkit::text(std::move(text)).size(11).color(colour);
}

// A text button, 12 px, padded 5 by `horizontal`, disabled without a message.
Element text_button(std::string label, std::optional<app::AppMsg> on_press,
                    toolkit::ButtonStyle style, float horizontal = 12);

}  // namespace zarnu::ui::settings::parts
