// Entry of the stream-viewer role (`zarnu-client --viewer`).
#pragma once

namespace zarnu::viewer::app {

// Runs the whole viewer role; the process ends with its result.
int main();

}  // namespace zarnu::viewer::app
