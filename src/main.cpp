// Process entry of zarnu-client: logging first, so every later step can log.
#include <memory>
#include <vector>

#include "data_dir.hpp"
#include "log/log.hpp"
#include "logring.hpp"
#include "rolling_file.hpp"

namespace {

constexpr std::string_view TARGET = "zarnu_client";

void start_logging() {
  using namespace zarnu;
  auto ring = logring::LogRing::create();
  logring::register_ring(ring);
  std::shared_ptr<RollingFile> file;
  if (auto dir = config::data_dir()) {
    if (auto opened = RollingFile::create(*dir / "logs", std::string(LOG_FILE_PREFIX),
                                          LOG_FILE_MAX_BYTES, LOG_FILE_COUNT))
      file = *opened;
  }
  std::vector<std::unique_ptr<log::Output>> outputs;
  outputs.push_back(log::make_stdout_output(log::stdout_colour_from_env()));
  outputs.push_back(std::make_unique<logring::RingWriter>(ring));
  if (file) outputs.push_back(std::make_unique<RollingFileWriter>(file));
  log::install(log::Filter::from_env(), std::move(outputs));

  log::info(TARGET, "zarnu-client starting", {{"version", ZARNU_VERSION}});
  if (file)
    log::info(TARGET, "log file", {{"path", file->current_path().string()}});
  else
    log::info(TARGET, "no log file this run (the logs folder could not be opened)");
}

}  // namespace

int main(int, char**) {
  start_logging();
  return 0;
}
