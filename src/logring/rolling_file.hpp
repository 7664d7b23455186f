// Rolling log files: P.log grows up to a size limit, then becomes P.1.log, P.1.log becomes
// P.2.log, and so on up to the number of files kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace zarnu::logring {

inline constexpr std::string_view LOG_FILE_PREFIX = "zarnu";
inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 5'242'880;
inline constexpr std::size_t LOG_FILE_COUNT = 3;
// After a failed open or write, the next attempt to open P.log waits at least this long.
inline constexpr std::chrono::seconds LOG_FILE_RETRY_INTERVAL{5};

struct RollingFileError {
  std::string message;
};

class RollingFile {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Creates `folder` and its parents and opens P.log for appending.
  static std::expected<std::shared_ptr<RollingFile>, RollingFileError> create(
      std::filesystem::path folder, std::string prefix, std::uint64_t max_bytes,
      std::size_t max_files, Clock clock = std::chrono::steady_clock::now);

  RollingFile(std::filesystem::path folder, std::string prefix, std::uint64_t max_bytes,
              std::size_t max_files, Clock clock);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Opens P.log for appending (created when missing); the count becomes its length. On
  // failure the state stays as it was.
  std::expected<void, RollingFileError> open_current();

  std::filesystem::path current_path() const;

  // Writes each line of one formatted event, sanitised to 2000 characters, followed by LF.
  // Each line adds its byte length plus 2 to the count; a line that would take a non-zero
  // count past the limit rotates first. After a failed write or open no file is open and
  // lines are dropped until LOG_FILE_RETRY_INTERVAL has passed; then P.log is opened again
  // (its length becomes the count). Failures are never reported.
  void write_event(std::string_view bytes);

 private:
  std::expected<void, RollingFileError> open_locked();
  void close_locked();
  void rotate_locked();
  std::filesystem::path path_of(std::size_t index) const;

  mutable std::mutex mutex_;
  const std::filesystem::path folder_;
  const std::string prefix_;
  const std::uint64_t max_bytes_;
  const std::size_t max_files_;
  const Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // When the last open or write failed; none while the file works.
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

// Output that hands each event to a RollingFile, with control characters escaped so that an
// event is one line.
class RollingFileWriter final : public log::Output {
 public:
  explicit RollingFileWriter(std::shared_ptr<RollingFile> file) : file_(std::move(file)) {}
  bool accepts(const log::Metadata& meta) const override;
  bool escapes_controls() const override { return true; }
  void write(std::string_view bytes) override { file_->write_event(bytes); }

 private:
  std::shared_ptr<RollingFile> file_;
};

}  // namespace zarnu::logring
