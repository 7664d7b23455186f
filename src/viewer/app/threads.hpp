// The viewer's long-lived threads: started detached, named (the OS name cut to 15 bytes).
#pragma once

#include <functional>
#include <string_view>

namespace zarnu::viewer::app {

// Names the calling thread.
void name_this_thread(std::string_view name);

// Starts `body` on a detached thread of that name; false when no thread could be started.
bool start_thread(std::string_view name, std::function<void()> body);

}  // namespace zarnu::viewer::app
