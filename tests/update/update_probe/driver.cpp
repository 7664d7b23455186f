// The "running version" of the update tests: runs one whole self-update against a test
// server with the executable path it is given, printing what happens.
//
//   zarnu_update_driver SERVER EXE ROOTS_PEM_FILE|- NOTE|-
//
// Exit status: 0 never (the successor took over), 2 no update or a failed check, 3 the
// swap or restart failed (the process went on running), 4 the download failed.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "net/ws_queue.hpp"
#include "update/update.hpp"

namespace {

using namespace zarnu;

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER EXE ROOTS_PEM_FILE|- NOTE|-\n", argv[0]);
    return 64;
  }
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(log::make_stdout_output(false));
  log::install(log::Filter::parse("info,zarnu_client=debug").value(), std::move(outputs));

  update::Options options;
  options.executable = argv[2];
  if (std::string_view(argv[3]) != "-") options.roots_pem = read_text(argv[3]);
  std::optional<update::RejoinNote> note;
  if (std::string_view(argv[4]) != "-") {
    note = update::read_rejoin_note(argv[4]);
    if (!note) return 64;
  }

  auto checked = update::check(argv[1], options);
  if (!checked || !*checked) {
    std::printf("check: %s\n", checked ? "no update" : checked.error().c_str());
    return 2;
  }
  const update::Manifest manifest = **checked;

  update::DownloadQueue events(update::EVENT_QUEUE_CAPACITY);
  std::thread download([&] { update::download_and_stage(manifest, events, options); });
  std::optional<update::DownloadEvent> last;
  while (auto event = update::next_event(events)) {
    if (const auto* p = std::get_if<update::DownloadEvent::Progress>(&event->kind))
      std::printf("progress %llu of %llu\n", static_cast<unsigned long long>(p->received),
                  static_cast<unsigned long long>(p->total));
    last = std::move(event);
  }
  download.join();

  if (const auto* failed =
          last ? std::get_if<update::DownloadEvent::Failed>(&last->kind) : nullptr) {
    std::printf("failed: %s\n", failed->text.c_str());
    return 4;
  }
  const auto* staged = last ? std::get_if<update::DownloadEvent::Staged>(&last->kind) : nullptr;
  if (staged == nullptr) {
    std::printf("failed: no verdict\n");
    return 4;
  }
  std::printf("staged %s\n", staged->path.c_str());
  std::fflush(stdout);
  auto applied = update::apply_and_restart(staged->path, note, options);
  std::printf("apply failed: %s\n", applied ? "returned" : applied.error().c_str());
  return 3;
}
