// The request that keeps the display on and the computer awake for its owner: the viewer
// while a picture plays, the main window during a voice call. Each change is logged.
#pragma once

#include <memory>
#include <string>

#include <platform/keep_awake.hpp>

namespace zarnu::viewer::awake {

inline constexpr std::string_view TARGET = "zarnu_client::viewer::awake";

// The owner's thread only records the wanted state; the thread "zarnu-awake" makes the
// backend's calls (they block on the buses) and, when the owner changed its mind during
// one, goes straight to the latest wanted state.
class KeepAwake {
 public:
  // `off`: keep-awake is switched off for the whole run. Without a backend the request
  // keeps and logs its state and asks nothing of the system.
  KeepAwake(std::string reason, bool off,
            std::unique_ptr<platform::keep_awake::Backend> backend = nullptr);
  // Releases a held request, waiting for the release.
  ~KeepAwake();
  KeepAwake(KeepAwake&& other) noexcept;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Wants the request held (when allowed) or released; acts only on a change. Returns at
  // once: the backend's call happens on the request's thread.
  void set(bool on);
  // The state last wanted.
  bool active() const { return held_; }
  const std::string& reason() const { return reason_; }
  // Waits until the request's thread has reached the state last wanted.
  void settle() const;

 private:
  class Worker;

  std::string reason_;
  bool off_ = false;
  bool held_ = false;
  std::unique_ptr<platform::keep_awake::Backend> backend_;  // until the worker takes it
  std::unique_ptr<Worker> worker_;
};

// ZARNU_NO_KEEP_AWAKE is "1" after trimming white space: keep-awake is off. Read at each call.
bool disabled();

}  // namespace zarnu::viewer::awake
