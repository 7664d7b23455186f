#include "app/report_task.hpp"

#include "log/log.hpp"

namespace zarnu::app {

namespace {
constexpr std::string_view TARGET = "zarnu_client::app";
}

ReportOutcome report_task(const net::api::Api& api, const platform::Secret& token,
                          const net::api::NewReport& report) {
  auto sent = net::api::send_report(api, token, report);
  if (sent) return {ReportOutcome::Sent{1}};
  if (const auto* verdict = std::get_if<net::api::ApiError::Server>(&sent.error().reason);
      verdict && verdict->code == "unsupported")
    return {ReportOutcome::Unsupported{}};
  log::debug(TARGET, "error report not sent", {{"error", net::api::error_text(sent.error())}});
  return {ReportOutcome::Sent{0}};
}

}  // namespace zarnu::app
