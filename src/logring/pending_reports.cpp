/*
 * Keeps reports on disk as one JSON file each, with the folder itself as the only index.
 * save_pending_report creates the folder, writes a file under a free name and prunes the oldest;
 * listing, pruning, loading and deleting all go through list_pending_reports, which recognises
 * files by pending_time. Files with other names are therefore left untouched. The one state in
 * memory is the registered folder, set once and read without a lock.
 */
#include "logring/pending_reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace zarnu::logring {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SUFFIX = ".json";
// Names tried for one time before giving up ("T.json", "T-1.json", …).
constexpr int MAX_NAME_TRIES = 10'000;

// Null until register_reports_dir stores a path. The path it points to is not changed or freed
// afterwards, which is why readers may copy it without a lock.
std::atomic<const fs::path*> registered_dir{nullptr};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// A write may take only part of the text, so the rest is tried again until nothing is left. An
// interrupted call counts as no progress, not as a failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// O_NOFOLLOW makes the open fail on a symbolic link, and the check of the opened descriptor
// refuses folders, FIFOs and devices. Checking the descriptor instead of the path means that the
// file tested is the file read.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO under a report's name must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  std::string error;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    error = errno_text(errno);
  else if (!S_ISREG(st.st_mode))
    error = "not a file";
  char chunk[16384];
  while (error.empty()) {
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno_text(errno);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    // Counted while reading, so that a file growing meanwhile is also stopped. At most one chunk
    // beyond the limit is held in memory; a file of exactly the limit passes.
    if (out.size() > MAX_PENDING_FILE_BYTES) error = "file too large";
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

}  // namespace

std::string pending_file_text(std::string_view server, const NewReport& report) {
  json::Writer w;
  // Trimmed here because load_pending_reports trims its own argument and then compares for
  // equality.
  w.begin_object().key("server").string(trim_server(server));
  net::api::serialize_report_field(w, report);
  w.end_object();
  return w.take();
}

std::optional<fs::path> reports_dir() {
  const auto* dir = registered_dir.load(std::memory_order_acquire);
  if (dir == nullptr) return std::nullopt;
  return *dir;
}

// The mutex makes the check and the store one step, so of two racing calls just one registers its
// folder. The release store pairs with the acquire load in reports_dir, which thus sees a fully
// built path.
bool register_reports_dir(fs::path folder) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (registered_dir.load(std::memory_order_relaxed) != nullptr) return false;
  // Kept for the life of the process.
  registered_dir.store(new fs::path(std::move(folder)), std::memory_order_release);
  return true;
}

std::expected<void, PendingError> make_private_dirs(const fs::path& folder) {
  fs::path partial;
  std::error_code ec;
  // Goes through the growing prefixes: for "/a/b" these are "/", "/a" and "/a/b". EEXIST is
  // accepted since another process may create the folder between the check and mkdir; the check
  // after the loop catches a plain file of that name.
  for (const auto& part : folder) {
    partial /= part;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(
          PendingError{fmt::format("cannot create the reports folder: {}", errno_text(errno))});
  }
  if (!fs::is_directory(folder, ec))
    return std::unexpected(PendingError{"the reports folder is not a folder"});
  return {};
}

std::optional<std::int64_t> pending_time(std::string_view name) {
  if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX)) return std::nullopt;
  const auto stem = name.substr(0, name.size() - SUFFIX.size());
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  // "1700-2.json" has the stem "1700-2" and the digits "1700"; without a '-' the whole stem is
  // taken. "-5.json" leaves no digits and is refused.
  auto digits = stem.substr(0, stem.find('-'));
  // from_chars accepts no leading '+', so it is taken off first. Digits too large for 64 bits make
  // from_chars report an error, which gives no time.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return time;
}

std::expected<fs::path, PendingError> save_pending_report(const fs::path& folder,
                                                          std::string_view server,
                                                          const NewReport& report,
                                                          std::int64_t time_ms) {
  if (auto made = make_private_dirs(folder); !made) return std::unexpected(made.error());
  const auto text = pending_file_text(server, report);
  // A negative time would give a name starting with '-', which pending_time refuses, so the file
  // would never be listed, loaded or pruned.
  const auto time = std::max<std::int64_t>(time_ms, 0);
  // A taken name moves on to the next number: with "1700.json" present the file becomes
  // "1700-1.json". Any other failure to open ends the search at once.
  for (int n = 0; n < MAX_NAME_TRIES; ++n) {
    const auto path =
        folder / (n == 0 ? fmt::format("{}.json", time) : fmt::format("{}-{}.json", time, n));
    // O_EXCL: a name another writer took in the meantime is never overwritten.
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(
          PendingError{fmt::format("cannot create a report file: {}", errno_text(errno))});
    }
    const bool written = write_all(fd, text);
    // Saved before close, which may overwrite errno.
    const int write_error = errno;
    // An error from close also counts as a failed write. The file is removed so that no partial
    // report stays behind under a valid name.
    if (::close(fd) != 0 || !written) {
      ::unlink(path.c_str());
      return std::unexpected(PendingError{fmt::format("cannot write a report file: {}",
                                                      errno_text(written ? errno : write_error))});
    }
    prune_pending_reports(folder);
    return path;
  }
  return std::unexpected(PendingError{"no free name for a report file"});
}

std::vector<PendingEntry> list_pending_reports(const fs::path& folder) {
  std::vector<PendingEntry> entries;
  std::error_code ec;
  // An unreadable folder sets ec and yields no entries; an error midway ends the loop and keeps
  // the entries found so far.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    if (auto time = pending_time(path.filename().native())) entries.push_back({*time, path});
  }
  // The order of a directory listing is unspecified; comparing paths on equal times makes the
  // result the same each time.
  std::sort(entries.begin(), entries.end(), [](const PendingEntry& a, const PendingEntry& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  return entries;
}

void prune_pending_reports(const fs::path& folder, std::size_t keep) {
  const auto entries = list_pending_reports(folder);
  // Written as a sum because entries.size() - keep would wrap around when fewer than keep files
  // exist. With 12 entries and keep 10, indexes 0 and 1 are deleted.
  for (std::size_t i = 0; i + keep < entries.size(); ++i) ::unlink(entries[i].path.c_str());
}

std::vector<std::pair<fs::path, NewReport>> load_pending_reports(const fs::path& folder,
                                                                 std::string_view server) {
  const auto wanted = trim_server(server);
  std::vector<std::pair<fs::path, NewReport>> out;
  for (auto& entry : list_pending_reports(folder)) {
    // Starts as an error so that a failed read and a failed parse both end in the deletion below.
    json::Result<PendingFile> file = std::unexpected(json::Error{});
    if (auto text = read_file(entry.path)) file = json::from_text<PendingFile>(*text);
    if (!file) {
      ::unlink(entry.path.c_str());
      continue;
    }
    if (file->server == wanted || file->server.empty())
      out.emplace_back(std::move(entry.path), std::move(file->report));
  }
  return out;
}

void delete_pending_reports(const fs::path& folder) {
  for (const auto& entry : list_pending_reports(folder)) ::unlink(entry.path.c_str());
}

std::int64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

}  // namespace zarnu::logring
