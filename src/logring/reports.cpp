/*
 * Builds error reports from a shared context and decides how often reports may be made. The
 * setters change one process-wide context under its lock and publish each new state for the crash
 * path; callers take a snapshot and pass it to error_report or summary_report, which sanitise the
 * message but take the log lines as given. ReportGate and BurstWindow keep their own state and
 * take no lock.
 */
#include "logring/reports.hpp"

#include <atomic>
#include <mutex>

#include "logring/crash.hpp"
#include "logring/logring.hpp"
#include "text/unicode.hpp"

namespace zarnu::logring {
namespace {

constexpr std::string_view HIDDEN_ERROR = "error (message hidden)";
constexpr std::size_t SUMMARY_LIMIT = 2000;

struct ContextCell {
  std::mutex mutex;
  ReportContext value;
};

// Set once, when the context is first used; never freed (the panic path may read it late).
std::atomic<ContextCell*> created{nullptr};

// The initialiser of a function-local static runs once even when threads race. The default context
// is published before the pointer is stored, so the crash path has a context as soon as the cell
// can be seen.
ContextCell& cell() {
  static ContextCell* const instance = [] {
    auto* c = new ContextCell;
    publish_crash_context(c->value);
    created.store(c, std::memory_order_release);
    return c;
  }();
  return *instance;
}

// Runs `change` on the context under its lock and republishes it for the crash path.
template <class Change>
void update(Change&& change) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  change(c.value);
  // Published while the lock is still held, so that two concurrent changes are published in the
  // order they were made.
  publish_crash_context(c.value);
}

NewReport build(const ReportContext& snapshot, std::string context, std::string message,
                std::vector<std::string> log) {
  return {.kind = ReportKind::Error,
          .client_version = snapshot.client_version,
          .os = snapshot.os,
          .gpu = snapshot.gpu,
          .context = std::move(context),
          .message = std::move(message),
          .log = std::move(log)};
}

}  // namespace

std::string_view trim_server(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

void set_report_server(std::string_view url) {
  update([&](ReportContext& c) { c.server = trim_server(url); });
}

void set_report_system(std::string_view os, std::string_view gpu) {
  update([&](ReportContext& c) {
    c.os = os;
    c.gpu = gpu;
  });
}

void add_encoders(std::string_view names) {
  if (names.empty()) return;
  update([&](ReportContext& c) {
    // The separator marks that names were already added, so a second call changes nothing.
    // set_report_system replaces the whole gpu text, so it has to run before this.
    if (c.gpu.find(ENCODERS_SEPARATOR) != std::string::npos) return;
    c.gpu.append(ENCODERS_SEPARATOR).append(names);
  });
}

void set_reports_enabled(bool enabled) {
  update([&](ReportContext& c) { c.reports_enabled = enabled; });
}

ReportContext report_context() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  return c.value;
}

std::optional<ReportContext> try_report_context() {
  // Reads the pointer instead of calling cell(), which could allocate or wait for the initialiser.
  // Gives nothing before the first use of the context or while another thread holds the lock.
  auto* c = created.load(std::memory_order_acquire);
  if (c == nullptr) return std::nullopt;
  std::unique_lock lock(c->mutex, std::try_to_lock);
  if (!lock) return std::nullopt;
  return c->value;
}

NewReport error_report(const ReportContext& snapshot, std::string context, std::string_view message,
                       std::vector<std::string> log) {
  // A message the sanitiser hides is replaced by a fixed text, so the report is still made with
  // its context and log.
  auto clean = sanitize(message, RING_LINE_LIMIT);
  return build(snapshot, std::move(context), clean ? std::move(*clean) : std::string(HIDDEN_ERROR),
               std::move(log));
}

NewReport summary_report(const ReportContext& snapshot, std::string context, std::string_view text,
                         std::vector<std::string> log) {
  std::string joined;
  // Each line is sanitised by itself, so one that names a password drops out alone and the others
  // remain.
  for (const auto line : split_lines(text)) {
    auto clean = sanitize(line, RING_LINE_LIMIT);
    if (!clean) continue;
    if (!joined.empty()) joined += '\n';
    joined += *clean;
  }
  joined.resize(text::prefix_bytes(joined, SUMMARY_LIMIT));
  if (joined.empty()) joined = HIDDEN_ERROR;
  return build(snapshot, std::move(context), std::move(joined), std::move(log));
}

NewReport fill_unknown_system(NewReport report, const ReportContext& snapshot) {
  if (report.os == "unknown") report.os = snapshot.os;
  if (report.gpu == "unknown") report.gpu = snapshot.gpu;
  return report;
}

bool ReportGate::allow(std::string_view context, std::string_view message) {
  // Only passed reports count towards the maximum and set the time of their key. A refused repeat
  // does not extend the interval, so a steadily repeating error passes again once the interval is
  // over.
  if (passed_ >= MAX_REPORTS) return false;
  auto first_line = message.substr(0, message.find('\n'));
  // The CR goes only when an LF followed it, as in split_lines, so that both line endings give the
  // same key.
  if (first_line.size() < message.size() && first_line.ends_with('\r')) first_line.remove_suffix(1);
  const auto now = clock_();
  auto key = std::pair(std::string(context), std::string(first_line));
  if (const auto it = seen_.find(key);
      it != seen_.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < REPEAT_INTERVAL)
    return false;
  seen_.insert_or_assign(std::move(key), now);
  ++passed_;
  return true;
}

bool BurstWindow::record(Instant now) {
  // Added before old instants are dropped, so the deque is not empty when front() is read: the
  // newest instant is at distance zero from now and ends the loop.
  instants_.push_back(now);
  while (now - instants_.front() > SPAN) instants_.pop_front();
  // Returns true at most once in the life of the object, however many bursts follow.
  if (fired_ || instants_.size() < THRESHOLD) return false;
  fired_ = true;
  return true;
}

}  // namespace zarnu::logring
