// Runs the two-client call benchmark (call_pulse/run.py) against the Release client that
// `make run` and `make bench` build; says so and succeeds when that client is not there.
#include <unistd.h>

#include <cstdio>

int main() {
  if (access(CALL_PULSE_CLIENT, X_OK) != 0) {
    std::printf("skipped: no Release client at %s (`make run` and `make bench` build it)\n", CALL_PULSE_CLIENT);
    return 0;
  }
  std::fflush(stdout);
  execl("/usr/bin/python3", "python3", CALL_PULSE_DRIVER, CALL_PULSE_CLIENT, "--reference",
        CALL_PULSE_REFERENCE, static_cast<char*>(nullptr));
  std::perror("python3");
  return 1;
}
