// Reads the process's impairment profile with the environment it was started with and
// prints what it got, with every log line on standard output.
//
//   zarnu_netsim_probe [--viewer] [--arm-first <profile text>] [--fates <n> <sent|received>]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "netsim/impair.hpp"

using namespace zarnu;

namespace {

std::string fate_text(const netsim::DatagramFate& f) {
  switch (f.kind) {
    case netsim::DatagramFate::Kind::Pass:
      return "pass";
    case netsim::DatagramFate::Kind::Drop:
      return "drop";
    case netsim::DatagramFate::Kind::Deliver:
      break;
  }
  return "deliver " + std::to_string(f.delay) + " " + std::to_string(f.copies);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(log::make_stdout_output(false));
  log::install(log::Filter::parse("trace").value(), std::move(outputs));

  bool viewer = false;
  int fates = 0;
  auto direction = netsim::Direction::Sent;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--viewer") {
      viewer = true;
    } else if (arg == "--arm-first" && i + 1 < argc) {
      auto p = netsim::ImpairProfile::parse(argv[++i]);
      if (!p || !netsim::arm(*p)) return 2;
    } else if (arg == "--fates" && i + 2 < argc) {
      fates = std::atoi(argv[++i]);
      direction = std::string_view(argv[++i]) == "received" ? netsim::Direction::Received
                                                            : netsim::Direction::Sent;
    } else {
      return 2;
    }
  }

  const auto first = netsim::profile(viewer);
  std::printf("profile: %s\n", first ? first->text().c_str() : "none");
  // Later calls give the first result, whatever flag they pass.
  const auto again = netsim::profile(!viewer);
  std::printf("again: %s\n", again ? again->text().c_str() : "none");
  for (int i = 0; i < fates; ++i)
    std::printf("fate: %s\n", fate_text(netsim::fate(direction, 100)).c_str());
  std::fflush(stdout);
  return 0;
}
