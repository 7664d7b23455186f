// The feedback page: the list loaded once, the form checked and filed, one vote at a time,
// and the server's answers.
#include <algorithm>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "app/setting_effects.hpp"
#include "text/unicode.hpp"

namespace zarnu::app {

namespace {

constexpr std::size_t TITLE_MIN = 3;
constexpr std::size_t TITLE_MAX = 120;
constexpr std::size_t BODY_MAX = 4000;

// Open and planned items first, then done and declined; more votes first; newer first.
void sort_items(std::vector<net::api::Feedback>& items) {
  const auto settled = [](const net::api::Feedback& f) {
    return f.status == net::api::FeedbackStatus::Done ||
           f.status == net::api::FeedbackStatus::Declined;
  };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    if (settled(a) != settled(b)) return !settled(a);
    if (a.votes != b.votes) return a.votes > b.votes;
    return a.id > b.id;
  });
}

void upsert(FeedbackState& f, net::api::Feedback item) {
  const auto it =
      std::find_if(f.items.begin(), f.items.end(), [&](const auto& x) { return x.id == item.id; });
  if (it != f.items.end())
    *it = std::move(item);
  else
    f.items.push_back(std::move(item));
  sort_items(f.items);
}

template <class R, class F>
Task api_task(const Session& s, F call) {
  return Task::blocking([api = s.api, token = s.token, call = std::move(call)] {
    auto result = call(api, token);
    if (!result) return AppMsg(R{std::unexpected(net::api::error_text(result.error()))});
    return AppMsg(R{std::move(*result)});
  });
}

}  // namespace

// The form's refusal, or none when it may be sent.
std::optional<std::string> feedback_form_error(std::string_view title, std::string_view body) {
  const std::string t = ui::settings::trimmed_or_none(title).value_or("");
  const std::size_t title_len = text::count_chars(t);
  if (title_len < TITLE_MIN)
    return fmt::format("Give it a title (at least {} characters).", TITLE_MIN);
  if (title_len > TITLE_MAX)
    return fmt::format("Title is too long ({} characters, max {}).", title_len, TITLE_MAX);
  const std::string b = ui::settings::trimmed_or_none(body).value_or("");
  if (const std::size_t n = text::count_chars(b); n > BODY_MAX)
    return fmt::format("Description is too long ({} characters, max {}).", n, BODY_MAX);
  return std::nullopt;
}

Task App::on_feedback_message(feedback::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  FeedbackState& f = s->feedback;
  return std::visit(
      Overloaded{
          [&](AppMsg::OpenFeedback) -> Task {
            s->page = Page::Feedback;
            update_monitor();
            if (f.loaded || f.loading) return {};
            f.loading = true;
            f.list_error.reset();
            return api_task<AppMsg::FeedbackLoaded>(*s, [](const auto& api, const auto& token) {
              auto list = net::api::list_feedback(api, token);
              using R = std::expected<std::vector<net::api::Feedback>, net::api::ApiError>;
              if (!list) return R(std::unexpected(list.error()));
              return R(std::move(list->items));
            });
          },
          [&](AppMsg::FeedbackLoaded m) -> Task {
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
          [&](AppMsg::FeedbackKindPicked m) -> Task {
            if (m.kind <= 1) f.kind = static_cast<net::api::FeedbackKind>(m.kind);
            return {};
          },
          [&](AppMsg::FeedbackTitleEdited m) -> Task {
            f.title = std::move(m.text);
            f.notice.reset();
            return {};
          },
          [&](AppMsg::FeedbackBodyEdited m) -> Task {
            f.body.perform(m.action);
            return {};
          },
          [&](AppMsg::FeedbackSubmitted) -> Task {
            if (f.sending) return {};
            if (auto error = feedback_form_error(f.title, f.body.text())) {
              f.notice = std::move(error);
              return {};
            }
            f.sending = true;
            f.notice.reset();
            net::api::NewFeedback body{f.kind, ui::settings::trimmed_or_none(f.title).value_or(""),
                                       ui::settings::trimmed_or_none(f.body.text()).value_or(""),
                                       ZARNU_VERSION};
            return api_task<AppMsg::FeedbackFiled>(
                *s, [body = std::move(body)](const auto& api, const auto& token) {
                  return net::api::post_feedback(api, token, body);
                });
          },
          [&](AppMsg::FeedbackFiled m) -> Task {
            f.sending = false;
            if (!m.result) {
              f.notice = "Could not send: " + m.result.error();
              return {};
            }
            f.title.clear();
            f.body = toolkit::EditorContent{};
            f.notice = m.result->kind == net::api::FeedbackKind::Feature ? "Idea filed. Thank you!"
                                                                         : "Bug filed. Thank you!";
            upsert(f, std::move(*m.result));
            return {};
          },
          [&](AppMsg::FeedbackVote m) -> Task {
            if (f.vote_in_flight) return {};
            f.vote_in_flight = m.id;
            return api_task<AppMsg::FeedbackVoted>(*s,
                                                   [id = m.id](const auto& api, const auto& token) {
                                                     return net::api::vote_feedback(api, token, id);
                                                   });
          },
          [&](AppMsg::FeedbackVoted m) -> Task {
            f.vote_in_flight.reset();
            if (!m.result) {
              f.list_error = "Vote failed: " + m.result.error();
              return {};
            }
            upsert(f, std::move(*m.result));
            return {};
          },
          [&](AppMsg::FeedbackClosed) -> Task { return back_to_chat(); },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
