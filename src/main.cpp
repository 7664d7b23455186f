// Process entry of zarnu-client: the stream viewer with "--viewer", otherwise the main client.
#include <cstddef>
#include <cstdio>

#include "startup/startup.hpp"
#include "viewer/app/main.hpp"

int main(int argc, char** argv) {
  using namespace zarnu;
  startup::open_closed_standard_streams();
  if (startup::role_of(argc, argv) == startup::Role::Viewer) return viewer::app::main();
  startup::ignore_broken_pipes();
  startup::ProcessSteps steps(static_cast<std::size_t>(argc));
  return startup::run_main_client(steps, stderr);
}
