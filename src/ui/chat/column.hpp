// The middle of the logged-in window: the open channel's header, its message list, the
// pill that jumps to new messages and the composer with what sits above its input.
#pragma once

#include <string>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/session.hpp"
#include "config/config.hpp"

namespace zarnu::ui::chat {

toolkit::Element<app::AppMsg> column(const app::Session& session, const config::Config& settings);

// "1 new message", else "{} new messages".
std::string new_messages_text(std::uint32_t count);

}  // namespace zarnu::ui::chat
