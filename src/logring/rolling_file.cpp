/*
 * Appends log events to a file that rotates by size, and drops lines while that file cannot be
 * used. write_event cleans the lines first, then under the mutex reopens, rotates and appends line
 * by line. The functions ending in _locked expect that mutex to be held, except in the destructor,
 * where no other thread may still use the object. A descriptor of -1 means no open file, and
 * failed_at_ then decides when the next attempt comes.
 */
#include "logring/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logring/logring.hpp"

namespace zarnu::logring {
namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// write may take only part of the data, so the loop drops the n bytes taken and goes on with the
// rest. EINTR repeats the call; a result of 0 counts as a failure, which keeps the loop from
// spinning.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<RollingFile>, RollingFileError> RollingFile::create(
    std::filesystem::path folder, std::string prefix, std::uint64_t max_bytes,
    std::size_t max_files, Clock clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        RollingFileError{fmt::format("cannot create {}: {}", folder.string(), ec.message())});
  auto file = std::make_shared<RollingFile>(std::move(folder), std::move(prefix), max_bytes,
                                            max_files, std::move(clock));
  if (auto opened = file->open_current(); !opened) return std::unexpected(opened.error());
  return file;
}

RollingFile::RollingFile(std::filesystem::path folder, std::string prefix, std::uint64_t max_bytes,
                         std::size_t max_files, Clock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      max_bytes_(max_bytes),
      max_files_(max_files == 0 ? 1 : max_files),
      clock_(std::move(clock)) {}

RollingFile::~RollingFile() {
  close_locked();
}

std::filesystem::path RollingFile::path_of(std::size_t index) const {
  return folder_ / (index == 0 ? prefix_ + ".log" : fmt::format("{}.{}.log", prefix_, index));
}

std::filesystem::path RollingFile::current_path() const {
  std::lock_guard lock(mutex_);
  return path_of(0);
}

std::expected<void, RollingFileError> RollingFile::open_current() {
  std::lock_guard lock(mutex_);
  return open_locked();
}

std::expected<void, RollingFileError> RollingFile::open_locked() {
  const auto path = path_of(0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(RollingFileError{errno_text("cannot open", path, errno)});
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0;
  // The old descriptor is closed only once the new one is open, so a failed open leaves fd_ and
  // size_ untouched.
  close_locked();
  fd_ = fd;
  size_ = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  failed_at_.reset();
  return {};
}

void RollingFile::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RollingFile::rotate_locked() {
  close_locked();
  std::error_code ec;
  // With max_files_ 3, last is 2: P.2.log is removed, P.1.log becomes P.2.log, then P.log becomes
  // P.1.log. Going down from the highest index keeps a rename from overwriting a file not yet
  // moved. With max_files_ 1, P.1.log and P.log are both removed.
  const std::size_t last = std::max<std::size_t>(max_files_ - 1, 1);
  std::filesystem::remove(path_of(last), ec);
  for (std::size_t i = last; i >= 2; --i) std::filesystem::rename(path_of(i - 1), path_of(i), ec);
  if (max_files_ >= 2)
    std::filesystem::rename(path_of(0), path_of(1), ec);
  else
    std::filesystem::remove(path_of(0), ec);
  if (!open_locked()) failed_at_ = clock_();
}

void RollingFile::write_event(std::string_view bytes) {
  // Sanitised before locking: the lock then covers only the file's own work.
  std::string storage;
  std::vector<std::string> lines;
  for (const auto line : logring::split_lines(logring::valid_utf8(bytes, storage)))
    if (auto clean = logring::sanitize(line, logring::FILE_LINE_LIMIT))
      lines.push_back(std::move(*clean));
  if (lines.empty()) return;

  std::lock_guard lock(mutex_);
  for (auto& line : lines) {
    // Without a file, try again only once the retry interval has passed since the failure.
    if (fd_ < 0) {
      if (failed_at_ && clock_() - *failed_at_ < LOG_FILE_RETRY_INTERVAL) continue;
      if (!open_locked()) {
        failed_at_ = clock_();
        continue;
      }
    }
    // A 98-byte line counts as 100: with max_bytes_ 1000 it is still written at a count of 900,
    // but rotates first at 901.
    const std::uint64_t n = line.size() + 2;
    if (size_ != 0 && size_ + n > max_bytes_) {
      rotate_locked();
      if (fd_ < 0) continue;
    }
    line.push_back('\n');
    if (write_all(fd_, line)) {
      size_ += n;
    } else {
      close_locked();
      failed_at_ = clock_();
    }
  }
}

bool RollingFileWriter::accepts(const log::Metadata& meta) const {
  return logring::log_target_allowed(meta);
}

}  // namespace zarnu::logring
