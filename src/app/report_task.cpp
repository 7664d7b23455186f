/*
 * Posts error reports and boils each attempt down to a count of accepted ones or the verdict that
 * the server takes none. One path sends a single live report; the other walks the reports kept on
 * disk and ends at the first that fails.
 */
#include "app/report_task.hpp"

#include "log/log.hpp"
#include "logring/pending_reports.hpp"
#include "logring/reports.hpp"

namespace zarnu::app {

namespace {

constexpr std::string_view TARGET = "zarnu_client::app";

// The server's verdict that it has no POST /reports.
bool is_unsupported(const net::api::ApiError& error) {
  // Null for a failure that is not a server verdict, so such a failure never counts as a refusal.
  const auto* verdict = std::get_if<net::api::ApiError::Server>(&error.reason);
  return verdict != nullptr && verdict->code == "unsupported";
}

}  // namespace

ReportOutcome report_task(const net::api::Api& api, const platform::Secret& token,
                          const net::api::NewReport& report) {
  auto sent = net::api::send_report(api, token, report);
  if (sent) return {ReportOutcome::Sent{1}};
  if (is_unsupported(sent.error())) return {ReportOutcome::Unsupported{}};
  log::debug(TARGET, "error report not sent", {{"error", net::api::error_text(sent.error())}});
  return {ReportOutcome::Sent{0}};
}

ReportOutcome kept_reports_task(const std::filesystem::path& folder, const std::string& server,
                                const net::api::Api& api, const platform::Secret& token) {
  const auto kept = logring::load_pending_reports(folder, server);
  if (kept.empty()) return {ReportOutcome::Sent{0}};
  const logring::ReportContext snapshot = logring::report_context();
  std::uint32_t count = 0;
  for (const auto& [path, report] : kept) {
    auto sent = net::api::send_report(api, token, logring::fill_unknown_system(report, snapshot));
    if (!sent) {
      if (is_unsupported(sent.error())) return {ReportOutcome::Unsupported{}};
      log::debug(TARGET, "error report not sent; kept",
                 {{"error", net::api::error_text(sent.error())}});
      // With three kept and the second failing, this gives Sent{1}, and the last two files stay.
      return {ReportOutcome::Sent{count}};
    }
    // With the error code a failed delete does not throw and end the pass.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    ++count;
  }
  return {ReportOutcome::Sent{count}};
}

}  // namespace zarnu::app
