// The self-update: the manifest at "/dl/version.json", the check, the streamed download
// that is verified against the manifest's size and SHA-256 and staged beside the running
// executable, the swap of the two files and the restart with the hand-over variables,
// and the rejoin note the successor reads. Version rules: update_version.hpp; removal of
// the previous executable at start: update_cleanup.hpp.
//
// Updates come only over https with a certificate valid under the built-in roots, for the
// manifest and for the file it names; plain http is allowed to 127.0.0.1, ::1 and
// localhost only when a test asks for it (`Options::allow_loopback_http`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "net/proto/ids.hpp"
#include "net/ws_queue_fwd.hpp"
#include "update/cleanup.hpp"
#include "update/version.hpp"

namespace zarnu::update {

inline constexpr std::string_view MANIFEST_PATH = "/dl/version.json";
inline constexpr const char* UPDATED_FROM_VARIABLE = "ZARNU_UPDATED_FROM";
inline constexpr const char* REJOIN_VARIABLE = "ZARNU_REJOIN_VOICE";
inline constexpr std::string_view STAGED_SUFFIX = "update";
inline constexpr std::string_view OLD_SUFFIX = "old";
// The file name `sibling_path` uses when the executable's path has none.
inline constexpr std::string_view DEFAULT_EXE_NAME = "zarnu-client";

inline constexpr std::chrono::milliseconds CHECK_TIME_LIMIT{15'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIME_LIMIT{900'000};
// Progress is reported after at least this many more bytes.
inline constexpr std::uint64_t PROGRESS_STEP = 262'144;
inline constexpr std::size_t EVENT_QUEUE_CAPACITY = 32;
// No manifest and no executable is taken beyond these, whatever is announced.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_UPDATE_BYTES = 268'435'456;

// The update manifest. Unknown keys are ignored.
struct Manifest {
  std::string version;     // required
  std::string url;         // required: absolute address of the new executable
  std::string sha256{};    // hexadecimal; empty: the download is refused
  std::uint64_t size = 0;  // bytes; 0: unknown
  std::string date{};      // as published
  std::vector<std::string> notes{};
  bool operator==(const Manifest&) const = default;
};

constexpr auto json_schema(std::type_identity<Manifest>) {
  using M = Manifest;
  return json::schema<M>("struct Manifest", json::Form::ObjectOnly,
                         json::required("version", &M::version), json::required("url", &M::url),
                         json::defaulted("sha256", &M::sha256), json::defaulted("size", &M::size),
                         json::defaulted("date", &M::date), json::defaulted("notes", &M::notes));
}

// The voice channel an updating process left, for its successor.
struct RejoinNote {
  net::proto::UserId user;
  net::proto::ChannelId channel;
  bool muted = false;
  bool deafened = false;
  bool operator==(const RejoinNote&) const = default;
};

// What the download reports, in order; Staged or Failed is always the last event.
struct DownloadEvent {
  struct Progress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when unknown
    bool operator==(const Progress&) const = default;
  };
  struct Staged {
    std::filesystem::path path;
    bool operator==(const Staged&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Progress, Staged, Failed> kind;
  bool operator==(const DownloadEvent&) const = default;
};

// The download's event queue; make it with EVENT_QUEUE_CAPACITY.
using DownloadQueue = net::ws::BoundedQueue<DownloadEvent>;

// What the operations work with. The defaults are this process's own; tests replace them.
struct Options {
  // PEM roots trusted in place of the built-in set (a test CA).
  std::string roots_pem{};
  // Lets plain http to 127.0.0.1, ::1 and localhost through. Tests only.
  bool allow_loopback_http = false;
  // Replaces the time limits of the check and the download.
  std::optional<std::chrono::milliseconds> time_limit{};
  // The hard cap of a download.
  std::uint64_t max_bytes = MAX_UPDATE_BYTES;
  // The running executable, in place of /proc/self/exe.
  std::optional<std::filesystem::path> executable{};
  // The successor's arguments after the program name, in place of /proc/self/cmdline.
  std::optional<std::vector<std::string>> arguments{};
  // The environment the successor inherits ("NAME=value"), in place of this process's.
  std::optional<std::vector<std::string>> environment{};
  // Ends this process once the successor started; the default flushes the log and ends
  // at once with exit code 0. A test's hook may return: `apply_and_restart` then succeeds.
  std::function<void(pid_t successor)> end_process{};
};

// True when updates may come from `url`: https, or loopback http when allowed.
bool address_allowed(std::string_view url, const Options& options = {});

// The manifest read from a reply body; the JSON reader's error text otherwise.
std::expected<Manifest, std::string> read_manifest(std::string_view body);

// GET server + "/dl/version.json": none when the server offers nothing newer than the
// running version (404, or a version that is not newer), the manifest when it is newer,
// otherwise an error text.
std::expected<std::optional<Manifest>, std::string> check(std::string_view server,
                                                          const Options& options = {});

// Downloads the manifest's file, verifies its size and digest and stages it beside the
// executable, sending Progress events and last Staged or Failed; then closes the queue's
// sending side. Waits while the queue is full; stops when its receiver is gone.
void download_and_stage(const Manifest& manifest, DownloadQueue& events,
                        const Options& options = {});

// Blocks for the next event of `events`; none once the download closed the queue.
std::optional<DownloadEvent> next_event(DownloadQueue& events);

// The executable's path with its file name replaced by that name, "." and `suffix`.
std::filesystem::path sibling_path(const std::filesystem::path& executable,
                                   std::string_view suffix);

// Moves the running executable aside, the staged file into its place and starts it with
// this process's arguments and environment plus ZARNU_UPDATED_FROM (and ZARNU_REJOIN_VOICE
// from `note`; without a note that variable is removed). On success the process ends
// inside the call; otherwise the files are put back and the error text is returned.
std::expected<void, std::string> apply_and_restart(const std::filesystem::path& staged,
                                                   const std::optional<RejoinNote>& note,
                                                   const Options& options = {});

// "user=7,channel=12" then ",muted" and ",deafened" when set.
std::string rejoin_note(const RejoinNote& note);

// The note in `text`; none when it does not read.
std::optional<RejoinNote> read_rejoin_note(std::string_view text);

// The note in ZARNU_REJOIN_VOICE; none when absent or not valid UTF-8, and none with the
// warning "ignoring an unreadable rejoin note" when it does not read. Leaves it set.
std::optional<RejoinNote> take_rejoin_note();

}  // namespace zarnu::update
