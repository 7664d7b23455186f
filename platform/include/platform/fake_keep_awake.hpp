// A scripted keep-awake backend for tests: records each hold and release in a record the
// test keeps, and answers holds with the result the test scripts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keep_awake.hpp"

namespace platform::keep_awake {

class FakeBackend final : public Backend {
 public:
  struct Record {
    std::vector<std::string> calls;  // "hold <reason>" and "release", in order
    HoldResult next_hold;            // what each hold answers
    bool held = false;
  };

  explicit FakeBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  HoldResult hold(std::string_view reason) override {
    record_->calls.push_back("hold " + std::string(reason));
    record_->held = true;
    return record_->next_hold;
  }
  void release() override {
    record_->calls.emplace_back("release");
    record_->held = false;
  }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace platform::keep_awake
