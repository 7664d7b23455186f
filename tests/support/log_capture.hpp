// Installs an output that keeps every formatted log line of the process, for the lifetime
// of the object.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace zarnu::test_support {

class LogCapture {
 public:
  explicit LogCapture(const char* directives = "trace") : lines_(std::make_shared<Lines>()) {
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<Output>(lines_));
    log::install(log::Filter::parse(directives).value(), std::move(outputs));
  }
  ~LogCapture() { log::install(log::Filter::parse("off").value(), {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->all;
  }
  // Lines holding `text`.
  std::size_t count(std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::ranges::count_if(
        all, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> all;
  };
  class Output final : public log::Output {
   public:
    explicit Output(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    void write(std::string_view line) override {
      std::lock_guard lock(lines_->mutex);
      lines_->all.emplace_back(line);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
};

}  // namespace zarnu::test_support
