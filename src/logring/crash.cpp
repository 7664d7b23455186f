/*
 * Leaves a pending report file behind when the process dies of a panic, an uncaught exception or a
 * fatal signal. Panics and exceptions build their report with ordinary allocating code, while the
 * signal handler works from fixed buffers and from state prepared in advance.
 * `publish_crash_context` stores the beginning of the file, and the handler adds the crash text
 * and the ring's lines to it. A native report therefore needs both `install_report_hooks` and a
 * completed `publish_crash_context` before the crash. One atomic flag decides which thread
 * reports; afterwards control passes to the earlier signal or terminate handler, or the process
 * ends.
 */
#include "logring/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include <fmt/format.h>

#include "logring/pending_reports.hpp"

namespace zarnu::logring {
namespace {

namespace fs = std::filesystem;

// Stands in for a panic message that `sanitize` gives no text for, both in the report and on
// standard error.
constexpr std::string_view HIDDEN_PANIC = "panic (message hidden)";
// What follows the message in a pending file: LOG_TAIL, the log's strings, LOG_END.
constexpr std::string_view LOG_TAIL = "\",\"log\":[";
// LOG_TAIL and LOG_END must match the end of what `pending_file_text` writes for an empty message
// and an empty log, because `publish_crash_context` cuts exactly their lengths off.
constexpr std::string_view LOG_END = "]}}";

// ---- state shared with the signal handler ------------------------------------------

constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t SIGNAL_COUNT = std::size(CRASH_SIGNALS);
// Has the same order as CRASH_SIGNALS. `install_report_hooks` fills it and the handler reads it to
// pass a signal on.
struct sigaction previous_actions[SIGNAL_COUNT];

// The first fatal event (crash or panic) claims the report; the others wait for it.
std::atomic<bool> fatal_claimed{false};
// Set once the claimed report has been dealt with, even when it could not be written, so that
// waiting threads do not use up their full second.
std::atomic<bool> fatal_finished{false};

// Opened ahead of time so that the handler can create files relative to it without building a
// path. It stays -1 when the folder could not be prepared or opened, and then no native report is
// written.
std::atomic<int> folder_fd{-1};
// Both kept for the life of the process (the handler may run during exit), never freed.
std::atomic<const std::shared_ptr<LogRing>*> crash_ring{nullptr};
std::atomic<char*> alternate_stack{nullptr};
// Sixteen bytes hold the longest thread name Linux keeps, 15 characters and the terminator.
char main_thread_name[16] = {};  // written once before the handlers are installed

// The context's part of a crash report: the pending file's text up to the message's
// opening quote. A sequence lock: odd while being written, 0 before the first write.
constexpr std::size_t PREFIX_CAPACITY = 16 * 1024;
std::atomic<std::uint64_t> prefix_sequence{0};
std::atomic<std::size_t> prefix_size{0};  // 0: too long to keep
std::atomic<bool> prefix_enabled{false};
// Each character is atomic so that a crash during an update reads no torn data in the language's
// sense; the sequence number then tells whether the copy belongs to one update.
std::array<std::atomic<char>, PREFIX_CAPACITY> prefix_text{};

// Buffers of the crash path, used by the one thread that claimed the report.
char prefix_copy[PREFIX_CAPACITY];
// Static rather than local, since the handler's alternate stack is itself only a little larger
// than this buffer.
char output_buffer[64 * 1024];
char text_buffer[1024];
char module_name[256];
char maps_chunk[4096];
char maps_line[4096 + 256];
char maps_previous_path[4096 + 256];

// ---- signal-safe text --------------------------------------------------------------

// Appends to a fixed buffer; what does not fit is dropped.
class FixedText {
 public:
  // Writes no terminating NUL; a caller that needs one must keep a byte free, as
  // `create_exclusive` does.
  explicit FixedText(std::span<char> out) : out_(out) {}
  FixedText& add(std::string_view s) {
    for (const char c : s)
      if (size_ < out_.size()) out_[size_++] = c;
    return *this;
  }
  FixedText& hex(std::uintptr_t value) {
    // Two digits per byte hold the largest value, so the conversion cannot run out of room.
    // Leading zeros are not written.
    char digits[2 * sizeof value];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return add({digits, static_cast<std::size_t>(end - digits)});
  }
  FixedText& decimal(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return add({digits, static_cast<std::size_t>(end - digits)});
  }
  std::size_t size() const { return size_; }

 private:
  std::span<char> out_;
  std::size_t size_ = 0;
};

// Buffered writes to a file descriptor, with JSON string escapes as json::Writer has them.
class SignalWriter {
 public:
  SignalWriter(int fd, std::span<char> buffer) : fd_(fd), buffer_(buffer) {}
  void put(char c) {
    // The buffer must not be empty. `flush` resets `used_` even after a failed write, so there is
    // room for this character in any case.
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = c;
  }
  void add(std::string_view s) {
    for (const char c : s) put(c);
  }
  void escaped(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
      if (c >= 0x20 && c != '"' && c != '\\') {
        put(ch);
        continue;
      }
      put('\\');
      switch (c) {
        case '"':
          put('"');
          break;
        case '\\':
          put('\\');
          break;
        case '\b':
          put('b');
          break;
        case '\t':
          put('t');
          break;
        case '\n':
          put('n');
          break;
        case '\f':
          put('f');
          break;
        case '\r':
          put('r');
          break;
        default:
          add("u00");
          put(HEX[c >> 4]);
          put(HEX[c & 0xF]);
      }
    }
  }
  // False once any write failed.
  bool flush() {
    // write(2) may take only a part, so the loop goes on from `done`. After a failure `ok_` stays
    // false, and later calls discard their bytes without writing.
    std::size_t done = 0;
    while (ok_ && done < used_) {
      const auto n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok_ = false;
      else
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return ok_;
  }

 private:
  int fd_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Gives an empty view for a signal outside the list; `crash_text` then prints the number instead.
std::string_view signal_name(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return "access violation (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGILL:
      return "illegal instruction (SIGILL)";
    case SIGFPE:
      return code == FPE_INTDIV ? "integer division by zero (SIGFPE)" : "arithmetic error (SIGFPE)";
    case SIGABRT:
      return "abort (SIGABRT)";
    default:
      return {};
  }
}

std::string_view signal_constant(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return {};
  }
}

std::string_view access_word(AccessKind kind) {
  switch (kind) {
    case AccessKind::Reading:
      return "reading";
    case AccessKind::Writing:
      return "writing";
    case AccessKind::Executing:
      return "executing";
    case AccessKind::Unknown:
      break;
  }
  return "accessing";
}

// ---- thread names ------------------------------------------------------------------

bool is_main_thread() {
  // On Linux the first thread's id equals the process id.
  return ::gettid() == ::getpid();
}

// The thread's own name into `buffer`: "main", the OS name, or "unnamed" when the OS name
// is empty or the main thread's.
std::string_view thread_name_into(char (&buffer)[16], std::string_view main_name) {
  if (is_main_thread()) return "main";
  buffer[0] = '\0';
  ::prctl(PR_GET_NAME, buffer, 0, 0, 0);
  buffer[15] = '\0';
  std::string_view name(buffer);
  // A new thread inherits the name of the thread that created it, so the main thread's name on
  // another thread usually means it was never given its own.
  if (name.empty() || name == main_name) return "unnamed";
  return name;
}

// Reads the main thread's name whichever thread calls it, since /proc/self stands for the process.
// It uses a stream and a string, so the signal handler takes the copy in `main_thread_name`
// instead.
std::string read_main_thread_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// ---- the crashing instruction ------------------------------------------------------

std::uintptr_t instruction_pointer(const void* context) {
  // Zero means that the place is unknown, and the handler then skips the module search.
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

AccessKind access_kind(const void* context) {
#if defined(__x86_64__)
  if (context == nullptr) return AccessKind::Unknown;
  // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
  const auto error = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR];
  // The fetch bit is tested before the write bit. For example 0x14 is executing, 0x6 is writing
  // and 0x4, with neither bit set, is reading.
  if (error & 0x10) return AccessKind::Executing;
  if (error & 0x2) return AccessKind::Writing;
  return AccessKind::Reading;
#else
  (void)context;
  return AccessKind::Unknown;
#endif
}

// Reads the hexadecimal digits at the front and leaves `s` at the first other character:
// "7f00-7f10" gives 0x7f00 and leaves "-7f10". On failure `s` is unchanged.
bool parse_hex(std::string_view& s, std::uintptr_t& value) {
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (error != std::errc{}) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

// Skips white space, one field and the white space after it.
void skip_field(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.front() != ' ') s.remove_prefix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

// What the search carries from one line to the next. `done` without `found` means that the address
// lies in a mapping that is not a file.
struct MapsScan {
  std::uintptr_t address = 0;
  std::size_t previous_size = 0;  // of maps_previous_path
  std::uintptr_t previous_base = 0;
  std::optional<CrashModule> found;
  bool done = false;
};

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void scan_maps_line(std::string_view line, MapsScan& scan) {
  std::uintptr_t start = 0, end = 0, offset = 0;
  if (!parse_hex(line, start) || line.empty() || line.front() != '-') return;
  line.remove_prefix(1);
  if (!parse_hex(line, end)) return;
  skip_field(line);  // perms
  if (!parse_hex(line, offset)) return;
  skip_field(line);  // dev
  skip_field(line);  // inode
  // What remains is the path, spaces included; it is empty for an anonymous mapping.
  const auto path = line;
  // A file's later mappings share the base of its first one.
  const std::string_view previous(maps_previous_path, scan.previous_size);
  // With a first mapping at 0x400000 and offset 0, the base is 0x400000. A later one at 0x452000
  // with offset 0x51000 would give 0x401000 by itself, so it takes over the first base, and
  // address 0x452010 is reported as offset 0x52010.
  const auto base = !path.empty() && path == previous ? scan.previous_base : start - offset;
  scan.previous_base = base;
  scan.previous_size = std::min(path.size(), sizeof maps_previous_path);
  // The path has to be copied because `line` points into `maps_line`, which the next line
  // overwrites. This happens before the address test, so every parsed line prepares the comparison
  // for its successor.
  for (std::size_t i = 0; i < scan.previous_size; ++i) maps_previous_path[i] = path[i];
  if (scan.address < start || scan.address >= end) return;
  scan.done = true;
  // Names such as "[stack]" and anonymous memory are not files and leave `found` empty.
  if (!path.starts_with('/')) return;
  const auto name = path.substr(path.rfind('/') + 1);
  const auto size = std::min(name.size(), sizeof module_name);
  for (std::size_t i = 0; i < size; ++i) module_name[i] = name[i];
  scan.found = CrashModule{{module_name, size}, scan.address - base};
}

// The mapped file that holds `address`, read from /proc/self/maps with read(2) alone.
std::optional<CrashModule> find_module(std::uintptr_t address) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MapsScan scan;
  scan.address = address;
  // Kept across reads, because a line may begin in one chunk and end in the next.
  std::size_t line_size = 0;
  while (!scan.done) {
    const auto n = ::read(fd, maps_chunk, sizeof maps_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !scan.done; ++i) {
      if (maps_chunk[i] != '\n') {
        // The rest of an overlong line is dropped, which can shorten only its path, since the
        // addresses come first.
        if (line_size < sizeof maps_line) maps_line[line_size++] = maps_chunk[i];
        continue;
      }
      scan_maps_line({maps_line, line_size}, scan);
      line_size = 0;
    }
  }
  ::close(fd);
  return scan.found;
}

// ---- the signal handler ------------------------------------------------------------

std::size_t signal_index(int signal) {
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i)
    if (CRASH_SIGNALS[i] == signal) return i;
  // One past the last index means that the signal is not one of ours.
  return SIGNAL_COUNT;
}

void wait_for_report_writer() {
  // Another thread writes the report; give it up to a second before this one ends the
  // process.
  for (int i = 0; i < 100 && !fatal_finished.load(std::memory_order_acquire); ++i) {
    // 100 pauses of 10 ms make up the second. The limit also matters when the reporting thread
    // itself raises a different crash signal: it would otherwise wait for itself forever.
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

void on_crash_signal(int signal, siginfo_t* info, void* context) {
  // The exchange lets exactly one caller see false, and that one owns the static buffers from here
  // on.
  if (!fatal_claimed.exchange(true, std::memory_order_acq_rel)) {
    CrashFacts facts;
    facts.signal = signal;
    facts.code = info != nullptr ? info->si_code : 0;
    // si_code <= 0: sent by a process, not raised by a fault; the process's own abort() keeps
    // its name and place.
    if (info != nullptr && info->si_code <= 0 && !(signal == SIGABRT && info->si_pid == ::getpid()))
      facts.sender = info->si_pid;
    // For a signal sent by another process, the instruction pointer shows only where the thread
    // happened to be, so no module is looked up.
    const auto ip = instruction_pointer(context);
    if (!facts.sender && ip != 0) facts.module = find_module(ip);
    // si_code > 0: raised by the kernel for a fault, so si_addr is the address touched.
    if ((signal == SIGSEGV || signal == SIGBUS) && info != nullptr && info->si_code > 0)
      facts.access =
          CrashAccess{access_kind(context), reinterpret_cast<std::uintptr_t>(info->si_addr)};
    char thread[16];
    facts.thread = thread_name_into(thread, main_thread_name);
    const auto size = crash_text(facts, text_buffer);
    report_native_crash({text_buffer, size});
    // Released only after the report, so a thread that sees the flag may let the process end
    // without cutting the file short.
    fatal_finished.store(true, std::memory_order_release);
  } else {
    wait_for_report_writer();
  }

  struct sigaction action {};
  const auto index = signal_index(signal);
  const auto& previous = previous_actions[index < SIGNAL_COUNT ? index : 0];
  // SA_SIGINFO tells which of the two handler fields is in use. An ignored signal counts as not
  // chained, so the default action ends the process instead of letting it run on.
  const bool chained = index < SIGNAL_COUNT &&
                       ((previous.sa_flags & SA_SIGINFO)
                            ? previous.sa_sigaction != nullptr
                            : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
  if (chained) {
    action = previous;
  } else {
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
  }
  ::sigaction(signal, &action, nullptr);
  // A fault recurs on return and reaches a chained handler with its own details; otherwise
  // the signal, blocked while this handler runs, is delivered with the restored action on
  // return.
  if (!chained || info == nullptr || info->si_code <= 0) ::raise(signal);
}

[[noreturn]] void on_terminate() noexcept;
// Written when the hooks are installed; `on_terminate` calls it after the report so that an
// earlier handler still runs.
std::terminate_handler previous_terminate = nullptr;

// Marks the fatal report as written, so the abort that follows writes no second one.
void claim_fatal_report() {
  if (!fatal_claimed.exchange(true, std::memory_order_acq_rel))
    fatal_finished.store(true, std::memory_order_release);
}

void on_terminate() noexcept {
  try {
    std::string what;
    PanicInfo info;
    // terminate can also be called without an exception in flight; the payload then stays unset
    // and the message is just "panic".
    if (const auto exception = std::current_exception()) {
      try {
        // Rethrowing is the way to reach the exception's text. It is kept in `what`, which lives
        // until `panic_hook` has returned; an exception not derived from std::exception supplies
        // no text.
        std::rethrow_exception(exception);
      } catch (const std::exception& e) {
        what = e.what();
        info.payload = what;
      } catch (...) {
      }
    }
    panic_hook(info);
  } catch (...) {
  }
  // Must come before the earlier handler, which normally aborts: the SIGABRT then finds the report
  // claimed and finished, and neither writes another nor waits.
  claim_fatal_report();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// Creates a new file named after the time, trying "5.json", then "5-1.json", "5-2.json" and so on
// while the name is taken. It gives up after 10,000 names or at once on any other error. On
// success `name` holds the file's name, which the caller needs to remove it again.
std::optional<int> create_exclusive(int dir, std::int64_t time, char (&name)[48]) {
  for (long long n = 0; n < 10'000; ++n) {
    // One byte is held back for the terminator. The longest name, with 20 characters of time,
    // "-9999" and ".json", takes 30 of the 47 others.
    FixedText text({name, sizeof name - 1});
    text.decimal(time);
    if (n > 0) text.add("-").decimal(n);
    text.add(".json");
    name[text.size()] = '\0';
    int fd = -1;
    do {
      fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Copies the published context part into prefix_copy; false when there is none to use.
bool copy_published_prefix(std::size_t& size) {
  const auto before = prefix_sequence.load(std::memory_order_acquire);
  // Zero means nothing was published yet, and an odd value means an update was under way. There is
  // no retry, because the crash may have interrupted the updating thread itself, which would then
  // never finish.
  if (before == 0 || before % 2 != 0) return false;
  const bool enabled = prefix_enabled.load(std::memory_order_relaxed);
  size = prefix_size.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < size && i < PREFIX_CAPACITY; ++i)
    prefix_copy[i] = prefix_text[i].load(std::memory_order_relaxed);
  // Keeps the character reads above from moving past the second look at the sequence; a changed
  // number means the copy may mix two updates.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (prefix_sequence.load(std::memory_order_relaxed) != before) return false;
  return enabled && size > 0 && size <= PREFIX_CAPACITY;
}

}  // namespace

// ---- panics ------------------------------------------------------------------------

std::string current_thread_name() {
  char buffer[16];
  return std::string(thread_name_into(buffer, read_main_thread_name()));
}

// Chooses between three messages: "panic" without a payload, the sanitized payload, or the hidden
// text when `sanitize` returns none. The location is added afterwards, so even a hidden message
// tells where it happened, as in "panic (message hidden) (a.cpp:12)".
NewReport panic_report(const PanicInfo& info, const ReportContext& snapshot,
                       std::string_view thread, std::vector<std::string> log) {
  std::string message;
  if (!info.payload) {
    message = "panic";
  } else if (auto clean = sanitize(*info.payload, RING_LINE_LIMIT)) {
    message = std::move(*clean);
  } else {
    message = HIDDEN_PANIC;
  }
  if (info.location) message += fmt::format(" ({}:{})", info.location->file, info.location->line);
  return {.kind = ReportKind::Panic,
          .client_version = snapshot.client_version,
          .os = snapshot.os,
          .gpu = snapshot.gpu,
          .context = fmt::format("thread {}", thread),
          .message = std::move(message),
          .log = std::move(log)};
}

std::optional<fs::path> report_panic(const PanicInfo& info, const std::optional<fs::path>& folder,
                                     std::int64_t time_ms) {
  const auto snapshot = try_report_context();
  // Without a context, with reports turned off or without a folder, nothing is built or saved.
  if (!snapshot || !snapshot->reports_enabled || !folder) return std::nullopt;
  auto report = panic_report(info, *snapshot, current_thread_name(), ring_lines());
  auto saved = save_pending_report(*folder, snapshot->server, report, time_ms);
  if (!saved) return std::nullopt;
  return *saved;
}

// Catches everything because an exception leaving a noexcept function calls std::terminate, whose
// handler here calls this hook again.
void panic_hook(const PanicInfo& info) noexcept {
  try {
    report_panic(info, reports_dir(), unix_millis(std::chrono::system_clock::now()));
  } catch (...) {
  }
}

// ---- native crashes ----------------------------------------------------------------

std::size_t crash_text(const CrashFacts& facts, std::span<char> out) {
  // A typical result is "access violation (SIGSEGV) at app+0x52010, writing 0x8, thread main".
  // Text that does not fit `out` is cut at the end, so the thread name is lost first.
  FixedText text(out);
  // A sent signal has no faulting place, so this form stops after the sender: "signal SIGABRT sent
  // by process 4242".
  if (facts.sender) {
    text.add("signal ");
    if (const auto name = signal_constant(facts.signal); !name.empty())
      text.add(name);
    else
      text.decimal(facts.signal);
    return text.add(" sent by process ").decimal(*facts.sender).size();
  }
  if (const auto name = signal_name(facts.signal, facts.code); !name.empty())
    text.add(name);
  else
    text.add("signal ").decimal(facts.signal);
  if (facts.module)
    text.add(" at ").add(facts.module->file_name).add("+0x").hex(facts.module->offset);
  else
    text.add(" at an unknown address");
  if (facts.access)
    text.add(", ").add(access_word(facts.access->kind)).add(" 0x").hex(facts.access->address);
  text.add(", thread ").add(facts.thread.empty() ? std::string_view("unnamed") : facts.thread);
  return text.size();
}

std::string crash_text(const CrashFacts& facts) {
  char buffer[1024];
  return std::string(buffer, crash_text(facts, buffer));
}

// Prepares the start of a crash report while allocation is still possible. It has to be called
// again when the context changes, since the handler sees only what was last published. Calls must
// not overlap, because two writers would take the same sequence numbers.
void publish_crash_context(const ReportContext& context) {
  // The writer's own text, cut just inside the message's opening quote.
  const NewReport sample{.kind = ReportKind::Panic,
                         .client_version = context.client_version,
                         .os = context.os,
                         .gpu = context.gpu,
                         .context = std::string(NATIVE_CRASH_CONTEXT),
                         .message = {},
                         .log = {}};
  const auto full = pending_file_text(context.server, sample);
  // With an empty message and log the text ends in LOG_TAIL and LOG_END, 9 and 3 characters, so
  // dropping 12 leaves the message's string open for the handler to continue.
  const auto size = full.size() - (LOG_TAIL.size() + LOG_END.size());
  const auto kept = size <= PREFIX_CAPACITY ? size : 0;

  const auto sequence = prefix_sequence.load(std::memory_order_relaxed);
  prefix_sequence.store(sequence + 1, std::memory_order_relaxed);
  // Makes the odd number visible before any of the new characters; a reader that picks up one of
  // them then also notices the changed sequence.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < kept; ++i) prefix_text[i].store(full[i], std::memory_order_relaxed);
  prefix_size.store(kept, std::memory_order_relaxed);
  // Published even when false, so that turning reports off also stops the native ones.
  prefix_enabled.store(context.reports_enabled, std::memory_order_relaxed);
  // The first call takes the number from 0 through 1 to 2, the next through 3 to 4. The release
  // store makes the complete text visible to a reader that loads the even number.
  prefix_sequence.store(sequence + 2, std::memory_order_release);
}

bool write_native_crash_report(int dir, std::string_view text, const LogRing* ring,
                               std::int64_t time_ms) {
  std::size_t prefix = 0;
  // Checked before the file is created, so that a missing or unfinished context leaves no empty
  // file behind.
  if (dir < 0 || !copy_published_prefix(prefix)) return false;
  char name[48];
  const auto fd = create_exclusive(dir, time_ms < 0 ? 0 : time_ms, name);
  if (!fd) return false;
  SignalWriter out(*fd, output_buffer);
  // The prefix is already escaped JSON and goes out as it is; the crash text and the log lines
  // still need escaping.
  out.add({prefix_copy, prefix});
  out.escaped(text);
  out.add(LOG_TAIL);
  bool first = true;
  if (ring != nullptr) {
    ring->try_visit_lines([&](std::string_view line) {
      if (!first) out.put(',');
      first = false;
      out.put('"');
      out.escaped(line);
      out.put('"');
    });
  }
  out.add(LOG_END);
  const bool written = out.flush();
  // The descriptor is closed in either case, and a failed close counts like a failed write. The
  // incomplete file is removed so that no broken JSON is left among the pending reports.
  if (::close(*fd) != 0 || !written) {
    ::unlinkat(dir, name, 0);
    return false;
  }
  return true;
}

void report_native_crash(std::string_view text) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12345.
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  const auto* ring = crash_ring.load(std::memory_order_acquire);
  write_native_crash_report(folder_fd.load(std::memory_order_acquire), text,
                            ring != nullptr ? ring->get() : nullptr, ms);
}

void install_report_hooks(fs::path reports_folder, std::shared_ptr<LogRing> ring) {
  static std::atomic<bool> installed{false};
  // Only the first call has an effect. A second one would record our own handlers as the previous
  // ones, and they would then chain to themselves.
  if (installed.exchange(true)) return;

  register_reports_dir(reports_folder);
  if (ring) {
    // Registered before the move below empties `ring`.
    register_ring(ring);
    crash_ring.store(new std::shared_ptr<LogRing>(std::move(ring)), std::memory_order_release);
  }
  // If this fails, the signal handlers are still installed, but `folder_fd` stays -1 and they
  // write no file.
  if (make_private_dirs(reports_folder)) {
    // The crash path writes without pruning; a start brings the folder back to the limit.
    prune_pending_reports(reports_folder);
    folder_fd.store(::open(reports_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                    std::memory_order_release);
  }
  const auto main_name = read_main_thread_name();
  // `copy` adds no terminator; the array starts zeroed and its last byte is left alone, so the
  // name stays terminated.
  main_name.copy(main_thread_name, sizeof main_thread_name - 1);

  previous_terminate = std::set_terminate(on_terminate);

  // The handlers run on their own stack, so a stack overflow of this thread is reported too.
  const auto stack_size = static_cast<std::size_t>(64 * 1024 + SIGSTKSZ);
  // Never freed, because a handler may need the stack until the process ends.
  alternate_stack.store(new char[stack_size]);
  stack_t stack{};
  stack.ss_sp = alternate_stack.load();
  stack.ss_size = stack_size;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_crash_signal;
  // SA_ONSTACK selects the stack set above; SA_SIGINFO supplies the details and the context that
  // the report is built from.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Comes last, since a signal may arrive as soon as the first handler is set and needs the
  // folder, the ring and the thread name in place.
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i)
    ::sigaction(CRASH_SIGNALS[i], &action, &previous_actions[i]);
}

void panic(std::string_view message, std::source_location where) {
  const logring::PanicInfo info{
      .payload = message, .location = logring::PanicLocation{where.file_name(), where.line()}};
  // The report is saved before anything is printed, so trouble with standard error cannot cost the
  // report.
  logring::panic_hook(info);
  try {
    // Standard error gets the same sanitized text as the report, so a message hidden there is
    // hidden here too.
    const auto shown = logring::sanitize(message, logring::RING_LINE_LIMIT);
    fmt::print(stderr, "thread '{}' panicked at {}:{}:\n{}\n", logring::current_thread_name(),
               where.file_name(), where.line(),
               shown ? std::string_view(*shown) : logring::HIDDEN_PANIC);
  } catch (...) {
  }
  // Without this the SIGABRT raised by `abort` would be reported as a second, native crash.
  logring::claim_fatal_report();
  std::abort();
}

}  // namespace zarnu::logring
