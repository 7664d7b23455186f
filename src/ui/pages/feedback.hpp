// The Feedback page: a header, the form to file a bug or an idea, and everyone's items with
// their votes. It draws the feedback state and reports every action as a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <toolkit/controls.hpp>
#include <toolkit/widgets.hpp>

#include "app/state_names.hpp"
#include "app/messages.hpp"
#include "net/api_bodies.hpp"

namespace zarnu::ui::pages {

using FeedbackState = app::FeedbackState;

toolkit::Element<app::AppMsg> feedback_page(const FeedbackState& state);

// A line of the list's state: 12 px, muted, centred in the parent's width.
toolkit::Element<app::AppMsg> status_line(std::string text);

// "Oct 07": the local date of a time in milliseconds since the epoch; empty when it does
// not convert.
std::string feedback_date(std::int64_t created_at_ms);

// The meta line of an item: author, date and, when it has one, " · v" and its version.
std::string feedback_meta(const net::api::Feedback& item);

}  // namespace zarnu::ui::pages
