// The request that keeps the display on and the computer awake for its owner: the viewer
// while a picture plays, the main window during a voice call. Each change is logged.
#pragma once

#include <memory>
#include <string>

#include <platform/keep_awake.hpp>

namespace zarnu::viewer::awake {

inline constexpr std::string_view TARGET = "zarnu_client::viewer::awake";

class KeepAwake {
 public:
  // `off`: keep-awake is switched off for the whole run. Without a backend the request
  // keeps and logs its state and asks nothing of the system.
  KeepAwake(std::string reason, bool off,
            std::unique_ptr<platform::keep_awake::Backend> backend = nullptr);
  // Releases a held request.
  ~KeepAwake();
  KeepAwake(KeepAwake&& other) noexcept;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Holds the request (when allowed) or releases it; acts only on a change.
  void set(bool on);
  bool active() const { return held_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
  bool off_ = false;
  bool held_ = false;
  std::unique_ptr<platform::keep_awake::Backend> backend_;
};

// ZARNU_NO_KEEP_AWAKE is "1" after trimming white space: keep-awake is off. Read at each call.
bool disabled();

}  // namespace zarnu::viewer::awake
