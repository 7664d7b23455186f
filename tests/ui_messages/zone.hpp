// Runs code under a time zone: TZ set and read again, the code on a fresh thread (the
// local-time memo is per thread), the previous zone put back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zarnu::ui::messages {

inline void in_zone(const std::string& zone, const std::function<void()>& body) {
  const char* before = std::getenv("TZ");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("TZ", zone.c_str(), 1);
  tzset();
  std::thread(body).join();
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace zarnu::ui::messages
