// The feedback page's update on its own: what it asks for, with no server, window or clock.
#include <gtest/gtest.h>

#include "app/feedback/feedback.hpp"

namespace zarnu::app::feedback {
namespace {

using Page = Effects::Page;

// Sets just what the list's sorting and the votes need; the other fields keep their defaults.
net::api::Feedback item(std::int64_t id, std::uint32_t votes) {
  net::api::Feedback f;
  f.id = id;
  f.votes = votes;
  return f;
}

// The list is requested only from the state that is neither loading nor loaded, so opening the
// page again costs no request.
TEST(FeedbackUpdate, OpeningAsksForTheListOnce) {
  State s;
  Effects first = update(s, OpenFeedback{});
  EXPECT_EQ(first.page, Page::Open);
  EXPECT_EQ(first.request, Request{request::List{}});
  EXPECT_TRUE(s.loading);
  EXPECT_FALSE(update(s, OpenFeedback{}).request) << "the list is on its way";
  update(s, FeedbackLoaded{std::vector{item(1, 0), item(2, 5)}});
  EXPECT_TRUE(s.loaded);
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].id, 2) << "more votes first";
  EXPECT_FALSE(update(s, OpenFeedback{}).request) << "loaded once";
  EXPECT_EQ(update(s, FeedbackClosed{}).page, Page::Leave);
}

TEST(FeedbackUpdate, TheFormIsCheckedThenFiledOnce) {
  State s;
  // Without the spaces this is one character, below the minimum of three.
  update(s, FeedbackTitleEdited{{" x "}});
  Effects refused = update(s, FeedbackSubmitted{});
  EXPECT_FALSE(refused.request);
  EXPECT_EQ(s.notice, "Give it a title (at least 3 characters).");

  update(s, FeedbackKindPicked{1});
  update(s, FeedbackTitleEdited{{"  Dark mode  "}});
  EXPECT_FALSE(s.notice) << "editing clears the notice";
  Effects sent = update(s, FeedbackSubmitted{});
  // The title goes out trimmed, and the picked index 1 has become the Feature kind.
  EXPECT_EQ(sent.request,
            Request{(request::File{net::api::FeedbackKind::Feature, "Dark mode", ""})});
  EXPECT_TRUE(s.sending);
  EXPECT_FALSE(update(s, FeedbackSubmitted{}).request) << "one at a time";

  net::api::Feedback filed = item(9, 1);
  filed.kind = net::api::FeedbackKind::Feature;
  // The answer ends the sending state, empties the form and puts the new item into the list
  // without fetching it again.
  update(s, FeedbackFiled{filed});
  EXPECT_FALSE(s.sending);
  EXPECT_TRUE(s.title.empty());
  EXPECT_EQ(s.notice, "Idea filed. Thank you!");
  ASSERT_EQ(s.items.size(), 1u);
}

TEST(FeedbackUpdate, OneVoteAtATimeAndItsFailureShown) {
  State s;
  EXPECT_EQ(update(s, FeedbackVote{4}).request, Request{request::Vote{4}});
  // The block covers votes for other items too, not just a second vote for 4.
  EXPECT_FALSE(update(s, FeedbackVote{5}).request) << "a vote is on its way";
  // A failed vote must also clear the in-flight mark, or no further vote could be sent.
  update(s, FeedbackVoted{std::unexpected(std::string("offline"))});
  EXPECT_FALSE(s.vote_in_flight);
  EXPECT_EQ(s.list_error, "Vote failed: offline");
  EXPECT_EQ(update(s, FeedbackVote{5}).request, Request{request::Vote{5}});
}

}  // namespace
}  // namespace zarnu::app::feedback
