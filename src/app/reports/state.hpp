// The error reports of a session.
#pragma once

#include "logring/reports.hpp"

namespace zarnu::app::reports {

struct State {
  bool reports_refused = false;    // the server answered "unsupported"
  bool reports_uploading = false;  // a pass over the kept reports runs
  logring::ReportGate report_gate;
};

}  // namespace zarnu::app::reports
