// Reaping released viewers: a "zarnu-viewer-reap" thread per child gives it 2 s to exit and
// then kills it; a child whose reap thread could not start is kept on a list and reaped at
// the next start of a viewer and at exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "viewer/host/host.hpp"

namespace zarnu::viewer::host {

inline constexpr std::chrono::milliseconds REAP_GRACE{2000};
inline constexpr std::chrono::milliseconds REAP_POLL{50};

enum class Reaped : std::uint8_t { Exited, Killed, CheckFailed };

// Checks the child every REAP_POLL until it has exited; at `deadline` kills and waits for it.
Reaped reap_child(pid_t pid, ReapClock& clock, std::chrono::steady_clock::time_point deadline);

// Starts the reap thread for a released child (its deadline REAP_GRACE from now). The
// threads reading the child's pipes are joined once the child is gone.
void start_reaping(pid_t pid, std::shared_ptr<ReapClock> clock, const ThreadStarter& start_thread,
                   std::vector<std::thread> readers = {});

// Joins the reap threads that are done; reaps the listed children that have exited, and
// kills those past their deadline.
void collect_reaped();

}  // namespace zarnu::viewer::host
