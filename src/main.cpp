// Process entry of zarnu-client.
#include "log/log.hpp"

namespace {
constexpr std::string_view TARGET = "zarnu_client";
}

int main(int, char**) {
  zarnu::log::info(TARGET, "zarnu-client starting", {{"version", ZARNU_VERSION}});
  return 0;
}
