// Error reports as the server takes them (the body of POST /reports) and as pending
// report files hold them: one JSON object with the keys "kind", "client_version", "os",
// "gpu", "context", "message" and "log", in this order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "net/api_error.hpp"

namespace zarnu::net::api {

enum class ReportKind : std::uint8_t { Panic, Error };
inline constexpr std::array<std::string_view, 2> REPORT_KIND_WORDS = {"panic", "error"};

// "panic" or "error", as a string or as an object with that word as its only key.
template <class Src>
json::Result<ReportKind> json_read(std::type_identity<ReportKind>, Src& src) {
  auto i = json::read_unit_variant(src, REPORT_KIND_WORDS);
  if (!i) return std::unexpected(i.error());
  return static_cast<ReportKind>(*i);
}
inline void json_write(json::Writer& w, ReportKind kind) {
  w.string(REPORT_KIND_WORDS[static_cast<std::size_t>(kind)]);
}

struct NewReport {
  ReportKind kind = ReportKind::Error;
  std::string client_version;
  std::string os;
  std::string gpu;
  std::string context;
  std::string message;
  std::vector<std::string> log;  // oldest line first
  bool operator==(const NewReport&) const = default;

  // The compact JSON object.
  static std::string serialize(const NewReport& report);
  // Reads the object (all seven keys once each, others skipped) or an array of the seven
  // fields in order.
  static json::Result<NewReport> deserialize(json::Reader& reader);
  // The position of a key among the seven fields; none: skipped with its value.
  static std::optional<std::size_t> match_field(std::string_view key);
};

constexpr auto json_schema(std::type_identity<NewReport>) {
  using R = NewReport;
  return json::schema<R>("struct NewReport", json::Form::Record, json::required("kind", &R::kind),
                         json::required("client_version", &R::client_version),
                         json::required("os", &R::os), json::required("gpu", &R::gpu),
                         json::required("context", &R::context),
                         json::required("message", &R::message), json::required("log", &R::log));
}

// Writes the member "report" with the report's object into an object being written.
void serialize_report_field(json::Writer& writer, const NewReport& report);

// The server's answer to an accepted report.
struct ReportCreated {
  std::int64_t id = 0;
  bool operator==(const ReportCreated&) const = default;
};

// Sends one report to the server (POST /reports with the session token, 30 s limit).
using ReportSender = std::function<std::expected<ReportCreated, ApiError>(const NewReport&)>;

}  // namespace zarnu::net::api
