// The JSON bodies of the HTTP API: request records and their compact writers, reply
// records read strictly (every key required, unknown keys skipped, duplicates, nulls,
// out-of-range integers, unknown enum strings and trailing values refused), and the
// form encoding of query values.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/secret.hpp>

#include "json/fields.hpp"
#include "net/proto/records.hpp"
#include "net/report.hpp"

// A secret is written and read as a JSON string; its text is never formatted.
template <>
struct zarnu::json::Codec<platform::Secret> {
  // Reads an ordinary JSON string first and returns that reader's error unchanged when it fails.
  template <class Src>
  static Result<platform::Secret> read(Src& src) {
    auto text = json::read<std::string>(src);
    if (!text) return std::unexpected(text.error());
    // The Secret has to be built before the text is overwritten with zeros; in the other order it
    // would be made from the zeros.
    platform::Secret secret(*text);
    std::fill(text->begin(), text->end(), '\0');
    return secret;
  }
  static void write(Writer& w, const platform::Secret& secret) { w.string(secret.expose()); }
};

namespace zarnu::net::api {

using proto::Attachment;
using proto::Channel;
using proto::ChannelKind;
using proto::Message;
using proto::Profile;
using proto::User;

// The numeric values index FEEDBACK_KIND_WORDS, so both lists must keep the same order: Feature is
// 1 and finds "feature".
enum class FeedbackKind : std::uint8_t { Bug, Feature };
inline constexpr std::array<std::string_view, 2> FEEDBACK_KIND_WORDS = {"bug", "feature"};

// Tied to FEEDBACK_STATUS_WORDS by position in the same way: Declined is 3 and finds "declined". A
// new status needs its word at the same place and a larger array size.
enum class FeedbackStatus : std::uint8_t { Open, Planned, Done, Declined };
inline constexpr std::array<std::string_view, 4> FEEDBACK_STATUS_WORDS = {"open", "planned", "done",
                                                                          "declined"};

// The `type_identity` argument carries no data. It lets overloads be chosen by the type to read,
// which a return type alone cannot do.
template <class Src>
json::Result<FeedbackKind> json_read(std::type_identity<FeedbackKind>, Src& src) {
  auto i = json::read_unit_variant(src, FEEDBACK_KIND_WORDS);
  if (!i) return std::unexpected(i.error());
  // The reader yields the position of the matching word, so "feature" gives 1 and the cast gives
  // Feature.
  return static_cast<FeedbackKind>(*i);
}
inline void json_write(json::Writer& w, FeedbackKind kind) {
  // `kind` must be one of the enumerators, since the array is indexed without a range check.
  w.string(FEEDBACK_KIND_WORDS[static_cast<std::size_t>(kind)]);
}

template <class Src>
json::Result<FeedbackStatus> json_read(std::type_identity<FeedbackStatus>, Src& src) {
  auto i = json::read_unit_variant(src, FEEDBACK_STATUS_WORDS);
  if (!i) return std::unexpected(i.error());
  // Here "done" gives 2, which is Done. An unknown word has already returned as an error above, so
  // the cast only sees positions from the word list.
  return static_cast<FeedbackStatus>(*i);
}

// ---- request bodies ----

struct LoginRequest {
  std::string username;
  platform::Secret password;
};

struct RegisterRequest {
  std::string invite_code;
  std::string username;
  platform::Secret password;
};

struct NewChannel {
  std::string name;
  ChannelKind kind = ChannelKind::Text;
};

struct RenameChannel {
  std::string name;
};

// The avatar and the status are written in every update. A caller changing only the accent must
// still fill in both, or the body carries a null avatar and an empty status.
struct ProfileUpdate {
  std::optional<std::string> avatar;  // written as null when none
  std::string status;
  std::optional<std::string> accent;  // left out when none
};

struct NewFeedback {
  FeedbackKind kind = FeedbackKind::Bug;
  std::string title;
  std::string body;
  std::string client_version;
};

// Each appends the body's compact JSON object to `out`.
void write_body(std::string& out, const LoginRequest& body);
void write_body(std::string& out, const RegisterRequest& body);
void write_body(std::string& out, const NewChannel& body);
void write_body(std::string& out, const RenameChannel& body);
void write_body(std::string& out, const ProfileUpdate& body);
void write_body(std::string& out, const NewFeedback& body);
void write_body(std::string& out, const NewReport& body);

// The body of a vote: "{}".
inline constexpr std::string_view EMPTY_OBJECT_BODY = "{}";

// ---- reply bodies ----

struct AuthResponse {
  // Read through the Codec above, so it arrives as a Secret. Unlike the other reply records here,
  // this one declares no comparison.
  platform::Secret token;
  User user;
};

struct HistoryResponse {
  std::vector<Message> messages;
  // The default matters only for records built in code: the schema requires the key, so a reply
  // without it fails instead of reading as false.
  bool has_more = false;
  bool operator==(const HistoryResponse&) const = default;
};

struct Feedback {
  std::int64_t id = 0;
  std::int64_t author_id = 0;
  std::string author;
  FeedbackKind kind = FeedbackKind::Bug;
  std::string title;
  std::string body;
  std::string client_version;
  FeedbackStatus status = FeedbackStatus::Open;
  // The member's type sets the accepted range: -1 or 4294967296 in a reply is refused, not
  // wrapped.
  std::uint32_t votes = 0;
  bool voted = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Feedback&) const = default;
};

// The list travels inside an object under "items". An empty list still needs the key, as in
// {"items":[]}.
struct FeedbackListResponse {
  std::vector<Feedback> items;
  bool operator==(const FeedbackListResponse&) const = default;
};

struct DebugAudioSaved {
  std::string name;
  bool operator==(const DebugAudioSaved&) const = default;
};

// Both keys are required, so an error object with only one of them does not read as this record.
struct ErrorBody {
  std::string error;
  std::string message;
  bool operator==(const ErrorBody&) const = default;
};

// Argument-dependent lookup finds this function through the record's namespace, so it must stay in
// the namespace that declares AuthResponse. The member pointers decide how each value is read:
// `token` as a Secret, `user` as a User.
constexpr auto json_schema(std::type_identity<AuthResponse>) {
  using R = AuthResponse;
  return json::schema<R>("struct AuthResponse", json::Form::ObjectOnly,
                         json::required("token", &R::token), json::required("user", &R::user));
}

constexpr auto json_schema(std::type_identity<HistoryResponse>) {
  using R = HistoryResponse;
  return json::schema<R>("struct HistoryResponse", json::Form::ObjectOnly,
                         json::required("messages", &R::messages),
                         json::required("has_more", &R::has_more));
}

// Each key is bound to its member by pointer, and the strings must match the server's keys
// exactly. A member added to Feedback but not listed here would keep its default after a read,
// with no error, because unknown keys are skipped.
constexpr auto json_schema(std::type_identity<Feedback>) {
  using R = Feedback;
  return json::schema<R>(
      "struct Feedback", json::Form::ObjectOnly, json::required("id", &R::id),
      json::required("author_id", &R::author_id), json::required("author", &R::author),
      json::required("kind", &R::kind), json::required("title", &R::title),
      json::required("body", &R::body), json::required("client_version", &R::client_version),
      json::required("status", &R::status), json::required("votes", &R::votes),
      json::required("voted", &R::voted), json::required("created_at", &R::created_at),
      json::required("updated_at", &R::updated_at));
}

// The elements of `items` are read by the Feedback schema above.
constexpr auto json_schema(std::type_identity<FeedbackListResponse>) {
  using R = FeedbackListResponse;
  return json::schema<R>("struct FeedbackListResponse", json::Form::ObjectOnly,
                         json::required("items", &R::items));
}

constexpr auto json_schema(std::type_identity<ReportCreated>) {
  using R = ReportCreated;
  return json::schema<R>("struct ReportCreated", json::Form::ObjectOnly,
                         json::required("id", &R::id));
}

constexpr auto json_schema(std::type_identity<DebugAudioSaved>) {
  using R = DebugAudioSaved;
  return json::schema<R>("struct DebugAudioSaved", json::Form::ObjectOnly,
                         json::required("name", &R::name));
}

constexpr auto json_schema(std::type_identity<ErrorBody>) {
  using R = ErrorBody;
  return json::schema<R>("struct ErrorBody", json::Form::ObjectOnly,
                         json::required("error", &R::error),
                         json::required("message", &R::message));
}

// Reads a complete reply text as T: one value, then only white space.
template <class T>
json::Result<T> read_body(std::string_view text) {
  // For DebugAudioSaved, {"name":"a"} followed by a line break is accepted, while the same object
  // followed by another value is refused.
  return json::from_text<T>(text);
}

// ---- query values ----

// The application/x-www-form-urlencoded form of a value: ' ' as '+', letters, digits and
// "*-._" as they are, every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view value);

}  // namespace zarnu::net::api
