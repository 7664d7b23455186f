// The session's name, for the headers that only pass it on.
#pragma once

namespace zarnu::app {
class Session;
}  // namespace zarnu::app
