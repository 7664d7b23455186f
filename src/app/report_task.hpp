// Sending one live error report from the main window: the blocking job and what it
// yields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include <platform/secret.hpp>

#include "net/api.hpp"

namespace zarnu::app {

// What a report job yields: the number of reports the server accepted, or the server's
// "unsupported" verdict (it takes no error reports).
struct ReportOutcome {
  struct Sent {
    std::uint32_t count = 0;
    bool operator==(const Sent&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };

  std::variant<Sent, Unsupported> value;
  bool operator==(const ReportOutcome&) const = default;
};

// A job for the blocking pool.
using ReportJob = std::function<ReportOutcome()>;

// Sends the report (POST /reports). Accepted: Sent(1); the verdict code "unsupported":
// Unsupported; any other failure logs "error report not sent" (DEBUG) and gives Sent(0),
// the report dropped.
ReportOutcome report_task(const net::api::Api& api, const platform::Secret& token,
                          const net::api::NewReport& report);

// Sends the reports kept in `folder` for `server` one at a time, oldest first, each with
// the system texts it lacks from the report context. Each accepted file is deleted; the
// verdict "unsupported" stops with Unsupported, any other failure logs "error report not
// sent; kept" (DEBUG) and stops with the count so far, the rest staying on disk.
ReportOutcome kept_reports_task(const std::filesystem::path& folder, const std::string& server,
                                const net::api::Api& api, const platform::Secret& token);

}  // namespace zarnu::app
