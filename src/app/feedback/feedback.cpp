/*
 * Turns each message of the feedback page into a change of its state and a description of what the
 * caller must do next, without doing any request itself. The flags `loading`, `sending` and
 * `vote_in_flight` are set when a request is handed out and cleared when its answer arrives, which
 * keeps a second request of the same kind from starting meanwhile. List, filing and vote answers
 * all end in the same sort, so the order on the page holds after every change of the items.
 */
#include "app/feedback/feedback.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/overloaded.hpp"
#include "app/settings/effects.hpp"
#include "text/unicode.hpp"

namespace zarnu::app::feedback {

namespace {

// All three limits are inclusive and apply to the trimmed text: "  ab " counts as 2 characters and
// is refused, a title of 120 passes and one of 121 does not.
constexpr std::size_t TITLE_MIN = 3;
constexpr std::size_t TITLE_MAX = 120;
constexpr std::size_t BODY_MAX = 4000;

// The text without its surrounding white space.
std::string trimmed(std::string_view s) {
  return settings::trimmed_or_none(s).value_or("");
}

// Open and planned items first, then done and declined; more votes first; newer first.
void sort_items(std::vector<net::api::Feedback>& items) {
  const auto settled = [](const net::api::Feedback& f) {
    return f.status == net::api::FeedbackStatus::Done ||
           f.status == net::api::FeedbackStatus::Declined;
  };
  // Open items with ids 5 and 9 and 2 votes each come out as 9, 5, and a done item with 50 votes
  // still follows them.
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    if (settled(a) != settled(b)) return !settled(a);
    if (a.votes != b.votes) return a.votes > b.votes;
    return a.id > b.id;
  });
}

void upsert(State& f, net::api::Feedback item) {
  const auto it =
      std::find_if(f.items.begin(), f.items.end(), [&](const auto& x) { return x.id == item.id; });
  if (it != f.items.end())
    *it = std::move(item);
  else
    f.items.push_back(std::move(item));
  // A replaced item needs the sort too, since its votes or status may differ from the old copy.
  sort_items(f.items);
}

}  // namespace

std::optional<std::string> form_error(std::string_view title, std::string_view body) {
  const std::string t = trimmed(title);
  const std::size_t title_len = text::count_chars(t);
  if (title_len < TITLE_MIN)
    return fmt::format("Give it a title (at least {} characters).", TITLE_MIN);
  if (title_len > TITLE_MAX)
    return fmt::format("Title is too long ({} characters, max {}).", title_len, TITLE_MAX);
  if (const std::size_t n = text::count_chars(trimmed(body)); n > BODY_MAX)
    return fmt::format("Description is too long ({} characters, max {}).", n, BODY_MAX);
  return std::nullopt;
}

Effects update(State& f, Msg msg) {
  return std::visit(
      Overloaded{
          [&](OpenFeedback) -> Effects {
            Effects fx{Effects::Page::Open, std::nullopt};
            // The page opens in either case, but a list already here or on its way is not asked
            // for again. After a failed load `loaded` is still false, so the next opening retries.
            if (f.loaded || f.loading) return fx;
            f.loading = true;
            f.list_error.reset();
            fx.request = request::List{};
            return fx;
          },
          [&](FeedbackClosed) -> Effects { return {Effects::Page::Leave, std::nullopt}; },
          [&](FeedbackLoaded m) -> Effects {
            f.loading = false;
            if (!m.result) {
              f.list_error = std::move(m.result.error());
              return {};
            }
            f.items = std::move(*m.result);
            sort_items(f.items);
            f.loaded = true;
            return {};
          },
          [&](FeedbackKindPicked m) -> Effects {
            // Checked before the cast, so a number other than 0 or 1 leaves the chosen kind as it
            // was.
            if (m.kind <= 1) f.kind = static_cast<net::api::FeedbackKind>(m.kind);
            return {};
          },
          [&](FeedbackTitleEdited m) -> Effects {
            f.title = std::move(m.text);
            f.notice.reset();
            return {};
          },
          [&](FeedbackBodyEdited m) -> Effects {
            f.body.perform(m.action);
            return {};
          },
          [&](FeedbackSubmitted) -> Effects {
            if (f.sending) return {};
            if (auto error = form_error(f.title, f.body.text())) {
              f.notice = std::move(error);
              return {};
            }
            f.sending = true;
            f.notice.reset();
            // Trimmed copies go out while the form keeps its text, so a failed sending loses
            // nothing.
            return {Effects::Page::Stay,
                    request::File{f.kind, trimmed(f.title), trimmed(f.body.text())}};
          },
          [&](FeedbackFiled m) -> Effects {
            f.sending = false;
            if (!m.result) {
              f.notice = "Could not send: " + m.result.error();
              return {};
            }
            f.title.clear();
            f.body = toolkit::EditorContent{};
            // The kind is read here because the item is moved away in the next step.
            f.notice = m.result->kind == net::api::FeedbackKind::Feature ? "Idea filed. Thank you!"
                                                                         : "Bug filed. Thank you!";
            upsert(f, std::move(*m.result));
            return {};
          },
          [&](FeedbackVote m) -> Effects {
            // One vote runs at a time for the whole list, not one for each item.
            if (f.vote_in_flight) return {};
            f.vote_in_flight = m.id;
            return {Effects::Page::Stay, request::Vote{m.id}};
          },
          [&](FeedbackVoted m) -> Effects {
            f.vote_in_flight.reset();
            if (!m.result) {
              f.list_error = "Vote failed: " + m.result.error();
              return {};
            }
            upsert(f, std::move(*m.result));
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app::feedback
