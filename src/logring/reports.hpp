// What every error report passes through: the process-wide report context, the report
// builders, the gate against repeats and the burst window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/report.hpp"

namespace zarnu::logring {

using net::api::NewReport;
using net::api::ReportKind;

// The facts every report carries. One process-wide record behind a mutex, created on
// first use; the setters and `report_context` wait for the mutex.
struct ReportContext {
  std::string client_version{ZARNU_VERSION};
  std::string os{"unknown"};
  std::string gpu{"unknown"};
  std::string server;
  bool reports_enabled = true;
  bool operator==(const ReportContext&) const = default;
};

inline constexpr std::string_view ENCODERS_SEPARATOR = " \u00b7 encoders: ";

// Stores the URL without its trailing '/'s.
void set_report_server(std::string_view url);
void set_report_system(std::string_view os, std::string_view gpu);
// Appends ENCODERS_SEPARATOR and the names to gpu, unless the names are empty or gpu
// already holds the separator.
void add_encoders(std::string_view names);
void set_reports_enabled(bool enabled);
ReportContext report_context();

// Without waiting: a copy of the context, or none when it was never created or another
// thread holds its lock (the panic path).
std::optional<ReportContext> try_report_context();

// The server text without its trailing '/'s.
std::string_view trim_server(std::string_view url);

// Kind Error; the message sanitised to 300 characters, or "error (message hidden)".
NewReport error_report(const ReportContext& snapshot, std::string context, std::string_view message,
                       std::vector<std::string> log);
// Kind Error for a multi-line text: each line sanitised to 300 characters, hidden lines
// dropped, the rest joined with LF and cut to 2000 characters; "error (message hidden)"
// when nothing is left.
NewReport summary_report(const ReportContext& snapshot, std::string context, std::string_view text,
                         std::vector<std::string> log);
// os and gpu that are exactly "unknown" take the snapshot's texts.
NewReport fill_unknown_system(NewReport report, const ReportContext& snapshot);

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;

// Limits the reports of one logged-in session: at most 10 pass, and the same context and
// first line of the message pass again only after 600 s.
class ReportGate {
 public:
  static constexpr std::size_t MAX_REPORTS = 10;
  static constexpr std::chrono::seconds REPEAT_INTERVAL{600};

  explicit ReportGate(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // True when the report may go; a refusal leaves the gate unchanged.
  bool allow(std::string_view context, std::string_view message);

 private:
  Clock clock_;
  std::map<std::pair<std::string, std::string>, Instant> seen_;  // (context, first line)
  std::size_t passed_ = 0;
};

// Answers yes once in its life: when more than 4 recorded instants lie within 120 s.
class BurstWindow {
 public:
  static constexpr std::chrono::seconds SPAN{120};
  static constexpr std::size_t THRESHOLD = 5;

  bool record(Instant now);

 private:
  std::deque<Instant> instants_;
  bool fired_ = false;
};

}  // namespace zarnu::logring
