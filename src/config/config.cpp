#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>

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

struct ReadFailure {
  bool quiet;           // the file is missing, cannot be opened or is not a regular file
  std::string message;  // otherwise what is wrong with it
};

// The whole file, read without blocking on a FIFO or device and without reading more than
// MAX_CONFIG_BYTES.
std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& file) {
  const auto quiet = [] { return std::unexpected(ReadFailure{true, {}}); };
  const auto too_large = [] {
    return std::unexpected(
        ReadFailure{false, fmt::format("the file is larger than {} bytes", MAX_CONFIG_BYTES)});
  };
  // stat first, so that a device is never opened.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return quiet();
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_CONFIG_BYTES) return too_large();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return quiet();
  std::string text;
  bool failed = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  char chunk[16384];
  while (!failed && text.size() <= MAX_CONFIG_BYTES) {
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return quiet();
  if (text.size() > MAX_CONFIG_BYTES) return too_large();
  return text;
}

// Removes "<name>.tmp-<pid>" beside `file` when no process <pid> runs (or it is this one:
// a load never runs during one of its own saves).
void remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || last != digits.data() + digits.size() || pid <= 0) continue;
    const bool running = pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
    struct stat st {};
    if (!running && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ::unlink(it->path().c_str());
  }
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes `text` to a temporary file beside `file`, flushes it to the disk and renames
// it over `file`, so that a crash leaves either the old file or the new one.
std::expected<void, std::string> write_atomically(const std::filesystem::path& file,
                                                  std::string_view text) {
  const std::filesystem::path tmp =
      file.parent_path() / (file.filename().string() + ".tmp-" + std::to_string(::getpid()));
  // A fresh file of our own: never through a link planted under the temporary's name, nor
  // into a file left there (that name is removed and made anew, once).
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), FLAGS, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), FLAGS, 0600);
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
  remove_stale_temporaries(file);
  auto text = read_file(file);
  if (!text) {
    if (!text.error().quiet)
      log::warn(TARGET, "config unreadable; using defaults",
                {{"error", text.error().message}, {"path", file.string()}});
    return Config{};
  }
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
  // A folder that cannot be made makes the write below fail, and that is logged.
  (void)make_private_dirs(file.parent_path());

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
  save(config, platform::credentials::system_store());
}

void Config::save(const Config& config, platform::credentials::Store& store) {
  // The location only: save_to creates the folder, and a failure there is logged.
  auto dir = data_dir_location();
  if (!dir) return;
  save_to(config, *dir / FILE_NAME, store);
}

}  // namespace zarnu::config
