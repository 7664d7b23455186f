#include "viewer/app/threads.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace zarnu::viewer::app {

namespace {
constexpr std::size_t OS_NAME_BYTES = 15;
}

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, OS_NAME_BYTES));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

bool start_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      name_this_thread(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zarnu::viewer::app
