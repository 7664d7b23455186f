#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/data_dir.hpp"
#include "config/session_token.hpp"
#include "log/log.hpp"

namespace zarnu::config {

namespace {

constexpr std::string_view TARGET = "zarnu_client::config";
constexpr std::string_view FILE_NAME = "config.json";

std::optional<platform::credentials::Entry> turn_entry() {
  auto entry = platform::credentials::Entry::make(TOKEN_SERVICE, TURN_CREDENTIAL_ACCOUNT);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes `text` to a temporary file beside `file`, flushes it to the disk and renames
// it over `file`, so that a crash leaves either the old file or the new one.
std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view text) {
  const std::filesystem::path tmp =
      file.parent_path() / (file.filename().string() + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  // Make the rename itself durable.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void normalize(Config& c) {
  c.ui_scale = snap_ui_scale(c.ui_scale);
  c.audio.normalize_non_finite();
  c.stream.normalize_non_finite();
}

}  // namespace

float snap_ui_scale(float value) {
  if (!std::isfinite(value)) return 1.0f;
  const float scaled = std::round(value * 20.0f);  // halves away from zero
  std::int32_t k;
  if (scaled >= 2147483647.0f) k = std::numeric_limits<std::int32_t>::max();
  else if (scaled <= -2147483648.0f) k = std::numeric_limits<std::int32_t>::min();
  else k = static_cast<std::int32_t>(scaled);
  k = std::clamp<std::int32_t>(k, 16, 30);
  return static_cast<float>(k) / 20.0f;
}

json::Result<Config> read_config(std::string_view text) { return json::from_text<Config>(text); }

std::string write_config(const Config& config) {
  json::Writer w(json::Style::Pretty, 128);
  json::write(w, config);
  return w.take();
}

Config Config::load_from(const std::filesystem::path& file, platform::credentials::Store& store) {
  auto text = read_file(file);
  if (!text) return Config{};
  auto parsed = read_config(*text);
  if (!parsed) {
    log::warn(TARGET, "config unreadable; using defaults",
              {{"error", parsed.error().message}, {"path", file.string()}});
    return Config{};
  }
  Config config = std::move(*parsed);
  normalize(config);
  if (!config.ice.turn_credential) {
    if (auto entry = turn_entry()) {
      if (auto secret = store.read(*entry)) config.ice.turn_credential = SecretText{*secret};
    }
  }
  return config;
}

void Config::save_to(const Config& config, const std::filesystem::path& file,
                     platform::credentials::Store& store) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);

  if (auto entry = turn_entry()) {
    if (config.ice.turn_credential) {
      if (auto r = store.write(*entry, config.ice.turn_credential->secret); !r)
        log::warn(TARGET, "could not store the TURN credential; it is not kept",
                  {{"error", r.error().message}});
    } else {
      (void)store.remove(*entry);
    }
  }

  Config copy = config;
  normalize(copy);
  const std::string text = write_config(copy);
  if (auto r = write_atomically(file, text); !r)
    log::warn(TARGET, "could not save config", {{"error", r.error()}, {"path", file.string()}});
}

Config Config::load() {
  auto dir = data_dir();
  if (!dir) return Config{};
  return load_from(*dir / FILE_NAME, platform::credentials::system_store());
}

void Config::save(const Config& config) {
  auto dir = data_dir();
  if (!dir) return;
  save_to(config, *dir / FILE_NAME, platform::credentials::system_store());
}

}  // namespace zarnu::config
