// The error reports sent in the background, and the system they name.
#pragma once

#include <string>

#include "app/message_parts.hpp"
#include "app/report_task.hpp"

namespace zarnu::app::reports {

struct SystemInfo {
  std::string os;
  std::string gpu;
};
struct ReportsTick : None {};
struct ErrorReportsSent {
  ReportOutcome outcome;
};

using Msg = FeatureMsg<SystemInfo, ReportsTick, ErrorReportsSent>;

}  // namespace zarnu::app::reports
