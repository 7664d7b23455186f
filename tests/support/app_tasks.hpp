// Running a main-window task's blocking jobs in a test, on the test's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "app/app.hpp"

namespace zarnu::app::test_tasks {

// Runs the task's blocking jobs in order and gives their messages.
inline std::vector<AppMsg> run_jobs(const Task& task) {
  std::vector<AppMsg> out;
  for (const auto& item : task.items()) {
    const auto* job = std::get_if<std::shared_ptr<toolkit::core::BlockingJob>>(&item);
    if (job == nullptr) continue;
    toolkit::core::MsgPtr msg = (*job)->run();
    if (const auto* value = dynamic_cast<const toolkit::core::MsgValue<AppMsg>*>(msg.get()))
      out.push_back(value->value());
  }
  return out;
}

// Runs the task's blocking jobs, and those of the answers' tasks, until none is left; each
// answer is applied before the next job runs.
inline void settle(App& app, const Task& task) {
  for (const auto& item : task.items()) {
    const auto* job = std::get_if<std::shared_ptr<toolkit::core::BlockingJob>>(&item);
    if (job == nullptr) continue;
    toolkit::core::MsgPtr msg = (*job)->run();
    if (const auto* value = dynamic_cast<const toolkit::core::MsgValue<AppMsg>*>(msg.get()))
      settle(app, app.update_with(value->value()));
  }
}

inline std::size_t blocking_jobs(const Task& task) {
  std::size_t n = 0;
  for (const auto& item : task.items())
    n += std::holds_alternative<std::shared_ptr<toolkit::core::BlockingJob>>(item);
  return n;
}

}  // namespace zarnu::app::test_tasks
