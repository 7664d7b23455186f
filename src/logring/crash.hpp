// Panics and native crashes become pending reports of kind "panic".
//
// A panic is `logring::panic` or a call of std::terminate (an uncaught exception, with its
// what() text). A native crash is SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT. The signal
// handler runs on an alternate stack and is async-signal-safe: it copies the report
// context pre-rendered by every context change, only tries the ring's lock, formats into
// static buffers and writes the file with openat/write/close into the folder opened at
// install. Then it restores the previous action (the default one when there was none) and
// raises the signal again, so the process ends with the original signal. Of two crashes
// only the first writes a report; the abort that ends a panic writes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logring/logring.hpp"
#include "logring/reports.hpp"

namespace zarnu::logring {

inline constexpr std::string_view NATIVE_CRASH_CONTEXT = "native crash";

// Registers the folder and the ring, prunes the folder to MAX_PENDING_REPORTS, opens it
// for the crash path, and installs the terminate handler (chained to the previous one) and
// the crash signal handlers. The first call counts; later calls change nothing.
void install_report_hooks(std::filesystem::path reports_folder, std::shared_ptr<LogRing> ring);

struct PanicLocation {
  std::string_view file;
  std::uint32_t line = 0;
};

struct PanicInfo {
  std::optional<std::string_view> payload;  // none: a payload that is not text
  std::optional<PanicLocation> location;    // none: not known (an uncaught exception)
};

// The calling thread's name in reports: "main" for the process's first thread; another
// thread's OS name, or "unnamed" when it has none of its own (empty, or the main thread's
// name it inherited).
std::string current_thread_name();

// Kind Panic, context "thread " and the thread's name, message the payload sanitised to 300
// characters (or "panic" for a payload that is not text, "panic (message hidden)" when the
// sanitiser hides it) followed by " (file:line)" when the location is known.
NewReport panic_report(const PanicInfo& info, const ReportContext& snapshot,
                       std::string_view thread, std::vector<std::string> log);

// Writes the report of a panic on the calling thread into `folder`, with the ring's lines
// (waiting for its lock). None when the context was never created or is locked, reports
// are disabled, there is no folder or the file could not be written.
std::optional<std::filesystem::path> report_panic(
    const PanicInfo& info, const std::optional<std::filesystem::path>& folder,
    std::int64_t time_ms);

// `report_panic` with the registered folder and the current time; never throws.
void panic_hook(const PanicInfo& info) noexcept;

enum class AccessKind : std::uint8_t { Reading, Writing, Executing, Unknown };

struct CrashModule {
  std::string_view file_name;  // without its folder
  std::uintptr_t offset = 0;   // from the module's first mapping
};

struct CrashAccess {
  AccessKind kind = AccessKind::Unknown;
  std::uintptr_t address = 0;
};

struct CrashFacts {
  int signal = 0;
  int code = 0;  // si_code
  std::optional<CrashModule> module;
  std::optional<CrashAccess> access;
  std::string_view thread;  // empty: "unnamed"
  // The process that sent the signal (kill, tgkill, sigqueue) when no fault raised it.
  std::optional<long> sender = std::nullopt;
};

// One line, e.g. "access violation (SIGSEGV) at zarnu-client+0x1a2b, writing 0x0, thread
// main"; for a signal a process sent (kill, sigqueue; not the process's own abort), "signal
// SIGSEGV sent by process 4242".
// Signal-safe: writes into `out`, cut at its size, and returns the length.
std::size_t crash_text(const CrashFacts& facts, std::span<char> out);
std::string crash_text(const CrashFacts& facts);

// Signal-safe: writes the native-crash report with `text` as its message as a new pending
// file in the folder open as `folder_fd`, from the published report context and the
// ring's lines (an empty log while another thread holds the ring's lock). False when the
// context was never created, is being changed or has reports disabled, or the file could
// not be written.
bool write_native_crash_report(int folder_fd, std::string_view text, const LogRing* ring,
                               std::int64_t time_ms);

// The crash callback: `write_native_crash_report` with the folder and ring of
// `install_report_hooks` and the current time.
void report_native_crash(std::string_view text);

// Renders the parts of a native-crash report that come from the context, for the crash
// path to copy without a lock. Called under the context's lock on every change.
void publish_crash_context(const ReportContext& context);

// Reports a panic through the installed hooks, writes it to standard error (sanitised)
// and aborts the process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace zarnu::logring
