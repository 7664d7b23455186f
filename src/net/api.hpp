// The client of the server's HTTP API: one `Api` per server (copies share its HTTP
// client and connections), one blocking operation per endpoint, run from background
// workers. Every failure is an `ApiError`; nothing here logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/secret.hpp>

#include "net/api_bodies.hpp"
#include "net/api_error.hpp"
#include "net/proto/ids.hpp"
#include "net/report.hpp"

namespace zarnu::net::api {

using proto::AttachmentId;
using proto::ChannelId;
using proto::MessageId;

inline constexpr std::chrono::milliseconds DEFAULT_TIME_LIMIT{15'000};
inline constexpr std::size_t MAX_REDIRECTS = 10;
// A refusal's body kept for its text, and the characters of it a notice shows.
inline constexpr std::size_t REFUSAL_BYTES = 65'536;
inline constexpr std::size_t NOTICE_CHARS = 200;
// What every caller of `download_file` allows.
inline constexpr std::size_t DOWNLOAD_LIMIT = 8'388'608;

struct ApiOptions {
  // PEM root certificates to trust in place of the built-in set (tests' own CA).
  std::string roots_pem{};
  // Replaces every request's time limit (tests).
  std::optional<std::chrono::milliseconds> time_limit{};
};

enum class Method : std::uint8_t { Get, Post, Put, Patch };

// A streamed body (self-update): handed over piece by piece instead of being kept in
// `Reply::body`. Called on the thread that sends the request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's status and its announced body length (none when it announces
  // none), before any of its body; false ends the transfer there.
  virtual bool start(long status, std::optional<std::uint64_t> length) = 0;
  // The next piece of the body; false ends the transfer there.
  virtual bool chunk(std::span<const std::uint8_t> bytes) = 0;
};

// One request as sent: `target` is the path and query after the base.
struct Request {
  Method method = Method::Get;
  std::string target{};
  const platform::Secret* token = nullptr;  // sent as the bearer when set
  std::span<const std::uint8_t> body{};     // the caller's bytes, not copied
  bool has_body = false;
  std::string_view content_type{};
  std::chrono::milliseconds time_limit = DEFAULT_TIME_LIMIT;
  // Downloads: a refused status ends the transfer before the body, and a body longer
  // than this (announced or received) fails as soon as it passes it.
  std::optional<std::size_t> body_limit{};
  // Replies read whole: a success's body longer than this fails ("reply larger than
  // expected"); a refusal's body is kept up to REFUSAL_BYTES, the rest left unread.
  std::optional<std::size_t> reply_limit{};
  // When set, the body goes here and `Reply::body` stays empty; a transfer the sink ends
  // comes back as a Reply with the status seen (the sink knows why it stopped).
  BodySink* sink = nullptr;
  // When set, every address the request goes to (the first and each redirect's target)
  // must pass it; a refused one fails with "address not allowed: URL" before it is reached.
  std::function<bool(std::string_view url)> allow_url{};
};

struct Reply {
  long status = 0;
  std::string body;
};

class Api {
 public:
  // `server`: the server address; every trailing '/' is removed.
  explicit Api(std::string_view server, ApiOptions options = {});

  const std::string& base() const { return base_; }

  // Sends one request. Redirects are followed up to MAX_REDIRECTS: the bearer goes
  // only to the origin it was meant for, and https never continues over http.
  std::expected<Reply, ApiError> send(const Request& request) const;

 private:
  struct Client;
  std::string base_;
  std::shared_ptr<Client> client_;
};

// ---- endpoints ----

std::expected<AuthResponse, ApiError> login(const Api& api, const LoginRequest& body);
std::expected<AuthResponse, ApiError> register_account(const Api& api, const RegisterRequest& body);
// The newest page, or the page before `before`.
std::expected<HistoryResponse, ApiError> history(const Api& api, const platform::Secret& token,
                                                 ChannelId channel,
                                                 std::optional<MessageId> before = {});
std::expected<Channel, ApiError> create_channel(const Api& api, const platform::Secret& token,
                                                const NewChannel& body);
std::expected<Channel, ApiError> rename_channel(const Api& api, const platform::Secret& token,
                                                ChannelId channel, const RenameChannel& body);
std::expected<Profile, ApiError> update_profile(const Api& api, const platform::Secret& token,
                                                const ProfileUpdate& body);
std::expected<FeedbackListResponse, ApiError> list_feedback(const Api& api,
                                                            const platform::Secret& token);
std::expected<Feedback, ApiError> post_feedback(const Api& api, const platform::Secret& token,
                                                const NewFeedback& body);
std::expected<Feedback, ApiError> vote_feedback(const Api& api, const platform::Secret& token,
                                                std::int64_t feedback_id);
std::expected<ReportCreated, ApiError> send_report(const Api& api, const platform::Secret& token,
                                                   const NewReport& report);
// `file_name` none: no "name" pair.
std::expected<Attachment, ApiError> upload(const Api& api, const platform::Secret& token,
                                           std::optional<std::string_view> file_name,
                                           std::span<const std::uint8_t> bytes,
                                           std::string_view mime);
std::expected<DebugAudioSaved, ApiError> upload_debug_audio(const Api& api,
                                                            const platform::Secret& token,
                                                            std::string_view reason,
                                                            std::span<const std::uint8_t> wav);
std::expected<std::vector<std::uint8_t>, ApiError> download_file(const Api& api,
                                                                 const AttachmentId& id,
                                                                 std::size_t limit);

// ---- replies ----

// "404 Not Found"; "<unknown status code>" in place of a reason phrase it has not.
std::string status_line(long status);

// A refusal: the server's ErrorBody, else "http_error" with the status and trimmed text.
ApiError refusal(long status, std::string_view text);
// A server's text as a notice shows it: its first line, at most NOTICE_CHARS characters
// ("…" when cut).
std::string notice_text(std::string_view text);

// A reply read as T: 2xx bodies by T's reader, other statuses as a refusal.
template <class T>
std::expected<T, ApiError> read_reply(long status, std::string_view body);

std::expected<Channel, ApiError> read_channel_reply(long status, std::string_view body);
std::expected<AuthResponse, ApiError> read_auth_reply(long status, std::string_view body);
std::expected<Feedback, ApiError> read_feedback_reply(long status, std::string_view body);

// A 404 or 405 without the server's own code becomes "unsupported".
ApiError unsupported_verdict(long status, ApiError error);

// "message (code)" or "cannot reach server: text".
std::string error_text(const ApiError& error);

// The text shown when creating or renaming a channel fails.
std::string channel_error_text(const ApiError& error);

// A value as one URL path segment: every byte but letters, digits and "-._~" as %XX.
std::string path_segment(std::string_view value);

}  // namespace zarnu::net::api
