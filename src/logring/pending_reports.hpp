// Pending report files: panic and crash reports kept in the "reports" folder of the data
// folder until the server takes them.
//
// One compact JSON file per report, {"server": …, "report": {…}}, named by the time in
// milliseconds since 1970 and ".json" ("T-1.json", "T-2.json", … when the name is taken).
// Files are created exclusively (never replacing another) with mode 0600, missing folders
// with mode 0700; at most MAX_PENDING_REPORTS are kept, the oldest deleted first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logring/reports.hpp"

namespace zarnu::logring {

inline constexpr std::size_t MAX_PENDING_REPORTS = 10;
// A larger file is unreadable.
inline constexpr std::uintmax_t MAX_PENDING_FILE_BYTES = 4 * 1024 * 1024;

// A pending file's content.
struct PendingFile {
  std::string server;  // without trailing '/'; empty: for the next server logged in to
  NewReport report;
  bool operator==(const PendingFile&) const = default;
};
constexpr auto json_schema(std::type_identity<PendingFile>) {
  return json::schema<PendingFile>("struct PendingFile", json::Form::Record,
                                   json::required("server", &PendingFile::server),
                                   json::required("report", &PendingFile::report));
}

// The file's text: compact JSON, "server" then "report".
std::string pending_file_text(std::string_view server, const NewReport& report);

struct PendingError {
  std::string message;
};

struct PendingEntry {
  std::int64_t time = 0;  // from the name
  std::filesystem::path path;
  bool operator==(const PendingEntry&) const = default;
};

// The folder registered by `install_report_hooks`; none before.
std::optional<std::filesystem::path> reports_dir();
// Registers the folder once; a later call changes nothing and returns false.
bool register_reports_dir(std::filesystem::path folder);

// Creates each missing folder of the path with mode 0700.
std::expected<void, PendingError> make_private_dirs(const std::filesystem::path& folder);

// The time of a pending file's name: "<integer>.json" or "<integer>-<anything>.json", the
// integer decimal with an optional '+', fitting 64 bits; none for any other name.
std::optional<std::int64_t> pending_time(std::string_view file_name);

// Writes one report as a new file and keeps the newest MAX_PENDING_REPORTS.
std::expected<std::filesystem::path, PendingError> save_pending_report(
    const std::filesystem::path& folder, std::string_view server, const NewReport& report,
    std::int64_t time_ms);

// The pending files, oldest first (by time, then by path); empty when the folder cannot
// be read.
std::vector<PendingEntry> list_pending_reports(const std::filesystem::path& folder);

// Deletes the oldest listed files until at most `keep` remain; failures are ignored.
void prune_pending_reports(const std::filesystem::path& folder,
                           std::size_t keep = MAX_PENDING_REPORTS);

// The reports for `server` (trailing '/'s ignored) and those with an empty server, oldest
// first. Unreadable files are deleted; files for another server are left alone.
std::vector<std::pair<std::filesystem::path, NewReport>> load_pending_reports(
    const std::filesystem::path& folder, std::string_view server);

// Deletes every listed file; failures are ignored.
void delete_pending_reports(const std::filesystem::path& folder);

// Milliseconds since 1970-01-01 UTC; 0 before.
std::int64_t unix_millis(std::chrono::system_clock::time_point now);

}  // namespace zarnu::logring
