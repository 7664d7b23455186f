// Runs one activity scan on DISPLAY with HOME's Steam files and prints the result:
// "game <name>|<pid or ->|<steam app id or ->" or "none".
#include <cstdio>

#include "activity/activity.hpp"

int main() {
  const auto found = zarnu::activity::detect(std::nullopt);
  if (!found) {
    std::printf("none\n");
    return 0;
  }
  std::printf("game %s|%s|%s\n", found->name.c_str(),
              found->pid ? std::to_string(*found->pid).c_str() : "-",
              found->via_steam ? std::to_string(found->steam_app_id).c_str() : "-");
  return 0;
}
