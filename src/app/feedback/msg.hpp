// The feedback page: the list with its votes and the form that files a bug or an idea.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <toolkit/controls.hpp>

#include "app/message_parts.hpp"
#include "net/api_bodies.hpp"

namespace zarnu::app::feedback {

struct OpenFeedback : None {};
struct FeedbackClosed : None {};
// Holds the list or an error text ready to show; the API error was turned into text before the
// message was made.
struct FeedbackLoaded {
  std::expected<std::vector<net::api::Feedback>, std::string> result;
};
// The update takes 0 and 1 and ignores other values.
struct FeedbackKindPicked {
  std::uint8_t kind = 0;
};
struct FeedbackTitleEdited : Text {};
struct FeedbackBodyEdited {
  toolkit::EditorAction action;
};
struct FeedbackSubmitted : None {};
struct FeedbackFiled {
  std::expected<net::api::Feedback, std::string> result;
};
// Dropped while another vote is in flight.
struct FeedbackVote {
  std::int64_t id = 0;
};
// Brings back the whole item, which replaces the copy in the list with the same id.
struct FeedbackVoted {
  std::expected<net::api::Feedback, std::string> result;
};

using Msg = FeatureMsg<OpenFeedback, FeedbackClosed, FeedbackLoaded, FeedbackKindPicked,
                       FeedbackTitleEdited, FeedbackBodyEdited, FeedbackSubmitted, FeedbackFiled,
                       FeedbackVote, FeedbackVoted>;

}  // namespace zarnu::app::feedback
