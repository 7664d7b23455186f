// The feedback page as a small program: its state, its messages and an update that says
// what should happen (a request to the server, the page opened or left) for the window to
// carry out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/feedback/msg.hpp"
#include "app/feedback/state.hpp"
#include "net/api_bodies.hpp"

namespace zarnu::app::feedback {

// The requests the page makes of the server; each answer comes back as its message.
namespace request {
struct List {
  bool operator==(const List&) const = default;
};
struct File {
  net::api::FeedbackKind kind = net::api::FeedbackKind::Bug;
  std::string title;
  std::string body;
  bool operator==(const File&) const = default;
};
struct Vote {
  std::int64_t id = 0;
  bool operator==(const Vote&) const = default;
};
}  // namespace request
using Request = std::variant<request::List, request::File, request::Vote>;

struct Effects {
  enum class Page : std::uint8_t { Stay, Open, Leave };
  Page page = Page::Stay;
  std::optional<Request> request;
};

// The form's refusal, or none when it may be sent.
std::optional<std::string> form_error(std::string_view title, std::string_view body);

Effects update(State& state, Msg msg);

}  // namespace zarnu::app::feedback
