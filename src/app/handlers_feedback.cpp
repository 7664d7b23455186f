// The feedback page's requests to the server and its page changes, as its update asks.
#include "app/app.hpp"
#include "app/feedback/feedback.hpp"
#include "app/handlers.hpp"

namespace zarnu::app {

namespace {

// `R` is the message type to answer with and must be built from one expected value. The closure
// copies the api and token out of the session, so it holds no reference to `s`, and it turns an
// API error into text.
template <class R, class F>
Task api_task(const Session& s, F call) {
  return Task::blocking([api = s.api, token = s.token, call = std::move(call)] {
    auto result = call(api, token);
    if (!result) return AppMsg(R{std::unexpected(net::api::error_text(result.error()))});
    return AppMsg(R{std::move(*result)});
  });
}

// Pairs each request with the message that brings its answer back to the page's update, which then
// clears the matching in-flight flag.
Task request_task(const Session& s, feedback::Request request) {
  namespace rq = feedback::request;
  return std::visit(
      Overloaded{
          [&](rq::List) -> Task {
            return api_task<AppMsg::FeedbackLoaded>(s, [](const auto& api, const auto& token) {
              auto list = net::api::list_feedback(api, token);
              using R = std::expected<std::vector<net::api::Feedback>, net::api::ApiError>;
              // The server's answer wraps the items, while the message wants the bare vector, so
              // the result is rebuilt with the error passed on unchanged.
              if (!list) return R(std::unexpected(list.error()));
              return R(std::move(list->items));
            });
          },
          [&](rq::File file) -> Task {
            // The client's version is added here; the page's own request does not carry it.
            net::api::NewFeedback body{file.kind, std::move(file.title), std::move(file.body),
                                       ZARNU_VERSION};
            return api_task<AppMsg::FeedbackFiled>(
                s, [body = std::move(body)](const auto& api, const auto& token) {
                  return net::api::post_feedback(api, token, body);
                });
          },
          [&](rq::Vote vote) -> Task {
            return api_task<AppMsg::FeedbackVoted>(
                s, [id = vote.id](const auto& api, const auto& token) {
                  return net::api::vote_feedback(api, token, id);
                });
          },
      },
      std::move(request));
}

}  // namespace

std::optional<std::string> feedback_form_error(std::string_view title, std::string_view body) {
  return feedback::form_error(title, body);
}

// The page's update decides; the page change and the request are carried out here.
Task App::on_feedback_message(feedback::Msg msg) {
  Session* s = session();
  if (s == nullptr) return {};
  // The state has already changed when the request is built. A first opening gives Page::Open with
  // a list request and so one task; opening again after the list has loaded gives the page change
  // alone and an empty task.
  feedback::Effects fx = feedback::update(s->feedback, std::move(msg));
  std::vector<Task> tasks;
  switch (fx.page) {
    case feedback::Effects::Page::Stay:
      break;
    case feedback::Effects::Page::Open:
      // Set before update_monitor, so that call runs with the new page in place.
      s->page = Page::Feedback;
      update_monitor();
      break;
    case feedback::Effects::Page::Leave:
      tasks.push_back(back_to_chat());
      break;
  }
  if (fx.request) tasks.push_back(request_task(*s, std::move(*fx.request)));
  if (tasks.empty()) return {};
  return Task::batch(std::move(tasks));
}

}  // namespace zarnu::app
