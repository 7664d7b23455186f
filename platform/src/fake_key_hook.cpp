#include <condition_variable>
#include <mutex>

#include <platform/key_hook.hpp>

namespace platform::keys {
namespace {

class ScriptedHook final : public KeyHook {
 public:
  explicit ScriptedHook(FakeScript script) : script_(std::move(script)) {}

  std::expected<void, std::string> run(
      const std::function<void(const RawEvent&)>& on_event) override {
    for (const auto& e : script_.script) on_event(e);
    if (script_.end_after_script) return std::unexpected(std::string("the scripted hook ended"));
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return quit_; });
    return {};
  }

  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  FakeScript script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

Opener fake_opener(FakeScript script) {
  return [script = std::move(script)](Hooks) -> OpenResult {
    if (!script.open_error.empty()) return std::unexpected(script.open_error);
    return std::make_unique<ScriptedHook>(script);
  };
}

}  // namespace platform::keys
