// The viewer's entry with a small line reader and writer of its own and no connection, for
// the entry's process tests: reads "stop", "ended" and "offer"; writes "closed REASON" and
// "status LINK" lines, and "links prepared on THREAD" to standard error once the links are.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>

#include "viewer/app/main.hpp"
#include "viewer/app/wiring.hpp"

namespace {

using namespace zarnu::viewer;

class ProbeLineOut final : public app::LineOut {
 public:
  void write(const host::FromViewer& line) override {
    std::string text;
    if (const auto* closed = std::get_if<host::from_viewer::Closed>(&line.value))
      text = "closed " + closed->reason + "\n";
    else if (const auto* status = std::get_if<host::from_viewer::Status>(&line.value))
      text = "status " + status->link + "\n";
    else
      return;
    std::lock_guard lock(mutex_);
    if (::write(1, text.data(), text.size()) < 0) return;
  }

 private:
  std::mutex mutex_;
};

std::expected<host::ToViewer, std::string> parse(std::string_view line) {
  if (line == "stop") return host::ToViewer{host::to_viewer::Stop{}};
  if (line == "ended") return host::ToViewer{host::to_viewer::Ended{}};
  if (line == "offer") return host::ToViewer{host::to_viewer::Offer{"v=0"}};
  return std::unexpected(std::string("not a probe line"));
}

// With ZARNU_PROBE_THREADS_AT_EXIT set: the exit handlers name every thread of the viewer's
// own still running ("running at exit NAME") and end the probe with 3.
void threads_at_exit() {
  int found = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.starts_with("zarnu-viewer") || name.starts_with("zarnu-video") ||
          name.starts_with("zarnu-game")) {
        std::fprintf(stderr, "running at exit %s\n", name.c_str());
        ++found;
      }
    }
    ::closedir(dir);
  }
  std::fflush(stderr);
  if (found > 0) std::_Exit(3);
}

}  // namespace

int main() {
  if (std::getenv("ZARNU_PROBE_THREADS_AT_EXIT") != nullptr) std::atexit(threads_at_exit);
  app::EntrySeams seams;
  seams.parse_line = parse;
  seams.line_out = [] {
    return std::expected<std::shared_ptr<app::LineOut>, std::string>(
        std::make_shared<ProbeLineOut>());
  };
  seams.answer = [](app::OfferRequest) -> std::expected<app::Answered, std::string> {
    return std::unexpected(std::string("no peer here"));
  };
  seams.prepare_links = [] {
    app::prepare_links();
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::fprintf(stderr, "links prepared on %s\n", name);
  };
  return app::run(std::move(seams));
}
