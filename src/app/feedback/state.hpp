// The feedback page's state as the session keeps it: the list, the vote on its way and
// the form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <toolkit/controls.hpp>

#include "net/api_bodies.hpp"

namespace zarnu::app::feedback {

struct State {
  std::optional<std::int64_t> vote_in_flight;  // the item whose vote request runs
  std::vector<net::api::Feedback> items;
  std::string title;
  toolkit::EditorContent body;
  net::api::FeedbackKind kind = net::api::FeedbackKind::Bug;
  std::optional<std::string> list_error;
  std::optional<std::string> notice;  // an error or a thank-you line of the form
  bool loaded = false;                // a list answer arrived
  bool loading = false;               // the list request runs
  bool sending = false;               // the new item is on its way
};

}  // namespace zarnu::app::feedback
