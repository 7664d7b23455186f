// One main client per data folder. The first copy holds an exclusive lock on a lock file for
// its whole life and listens on a datagram socket beside it; a later launch finds the lock
// taken, sends one datagram so that the running copy shows its window, and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnu::single_instance {

inline constexpr std::string_view TARGET = "zarnu_client::single_instance::imp";
inline constexpr const char* ALLOW_MULTIPLE_VARIABLE = "ZARNU_ALLOW_MULTIPLE";
inline constexpr const char* UPDATED_FROM_VARIABLE = "ZARNU_UPDATED_FROM";
// How long a copy started by the self-update waits for the version that started it.
inline constexpr std::chrono::milliseconds PREVIOUS_VERSION_WAIT{5000};
inline constexpr std::string_view SHOW_SUFFIX = ".show";

enum class SkipReason { Arguments, AllowMultiple };

// "Arguments" or "AllowMultiple".
std::string_view skip_reason_name(SkipReason reason);

struct GuardOutcome {
  // This process holds the lock; the descriptor is never closed.
  struct Taken {
    int lock_fd;
  };
  // Another copy holds the lock; it was sent a show request (or the failure was logged).
  struct AlreadyRunning {};
  // No guard in this process.
  struct Skipped {
    SkipReason reason;
  };
  // The lock could not be taken; the system's error text.
  struct Unavailable {
    std::string error;
  };
  std::variant<Taken, AlreadyRunning, Skipped, Unavailable> value;
};

// Set by thread zarnu-show-wait for each accepted show request, which then rings
// `wake::REQUESTS`; the main window takes it with `exchange(false)`.
inline std::atomic<bool> SHOW_REQUESTED{false};

// True once thread zarnu-show-wait has started; never cleared.
bool show_wait_running();

// The guard of the main client, called once on the main thread. `command_line_items` counts
// the program's own name. Reads ZARNU_ALLOW_MULTIPLE, ZARNU_UPDATED_FROM and
// XDG_RUNTIME_DIR; `data_dir` is empty when there is no data folder.
GuardOutcome acquire(const std::filesystem::path& data_dir, std::size_t command_line_items);

// ---- Inner operations ---------------------------------------------------------------

// `Arguments` for more than one command-line item; otherwise `AllowMultiple` when the
// variable's value, valid UTF-8 trimmed of White_Space with ASCII letters lower-cased, is
// "1", "yes" or "true".
std::optional<SkipReason> skip_reason(std::size_t command_line_items,
                                      std::optional<std::string_view> allow_multiple);

// The process id in ZARNU_UPDATED_FROM: valid UTF-8 trimmed of White_Space, an optional '+'
// and decimal digits fitting 32 bits; 0 and anything else give none.
std::optional<std::uint32_t> updated_from(std::optional<std::string_view> value);

// Waits up to `limit` for process `pid` to exit and logs how it went.
void wait_for_previous(std::uint32_t pid, std::chrono::milliseconds limit);

// FNV-1a 64 over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// The data-folder path as hashed: invalid UTF-8 replaced by U+FFFD, every trailing '/'
// removed.
std::string normalize_path(std::string_view path);

// "Zarnu." and the 16 lower-case hexadecimal digits of the normalised path's hash.
std::string mutex_name(const std::filesystem::path& data_dir);

// Where the lock file and the show socket live: the runtime folder when it is an absolute
// path, else the data folder; none when neither is there.
std::optional<std::filesystem::path> object_folder(std::optional<std::string_view> runtime_dir,
                                                   const std::filesystem::path& data_dir);

// Takes the lock on `lock_file`. The first copy binds `show_socket` and starts thread
// zarnu-show-wait; a second one sends the running copy a show request.
GuardOutcome guard(const std::filesystem::path& lock_file,
                   const std::filesystem::path& show_socket);

// Body of thread zarnu-show-wait: receives datagrams on `socket_fd` (bound with SO_PASSCRED)
// until receiving fails; each one sent by this process's user sets SHOW_REQUESTED.
void show_wait(int socket_fd);

}  // namespace zarnu::single_instance
