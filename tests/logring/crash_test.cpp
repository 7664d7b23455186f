#include "logring/crash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "logring/pending_reports.hpp"

namespace zarnu::logring {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarnu-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    folder_ = root_ / "reports";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) out.push_back(entry.path());
    return out;
  }

  fs::path root_;
  fs::path folder_;
};

// ---- crash text ----------------------------------------------------------------------

TEST(CrashText, NamesTheSignalPlaceAccessAndThread) {
  struct Case {
    CrashFacts facts;
    std::string_view text;
  };
  const Case cases[] = {
      {{SIGSEGV, SEGV_MAPERR, CrashModule{"zarnu-client", 0x1a2b},
        CrashAccess{AccessKind::Reading, 0}, "zarnu-voice"},
       "access violation (SIGSEGV) at zarnu-client+0x1a2b, reading 0x0, thread zarnu-voice"},
      {{SIGSEGV, SEGV_ACCERR, std::nullopt, CrashAccess{AccessKind::Writing, 0xdeadbeef}, ""},
       "access violation (SIGSEGV) at an unknown address, writing 0xdeadbeef, thread unnamed"},
      {{SIGSEGV, SEGV_ACCERR, CrashModule{"libc.so.6", 0}, CrashAccess{AccessKind::Executing, 16},
        "main"},
       "access violation (SIGSEGV) at libc.so.6+0x0, executing 0x10, thread main"},
      {{SIGBUS, BUS_ADRERR, std::nullopt, CrashAccess{AccessKind::Unknown, 0xff}, "t"},
       "bus error (SIGBUS) at an unknown address, accessing 0xff, thread t"},
      {{SIGILL, ILL_ILLOPN, CrashModule{"a", 0x10}, std::nullopt, "t"},
       "illegal instruction (SIGILL) at a+0x10, thread t"},
      {{SIGFPE, FPE_INTDIV, std::nullopt, std::nullopt, "t"},
       "integer division by zero (SIGFPE) at an unknown address, thread t"},
      {{SIGFPE, FPE_FLTINV, std::nullopt, std::nullopt, "t"},
       "arithmetic error (SIGFPE) at an unknown address, thread t"},
      {{SIGABRT, SI_TKILL, CrashModule{"libc.so.6", 0x8ebcc}, std::nullopt, "main"},
       "abort (SIGABRT) at libc.so.6+0x8ebcc, thread main"},
      {{SIGTRAP, 0, std::nullopt, std::nullopt, "t"}, "signal 5 at an unknown address, thread t"},
      // Sent by a process: no fault, so no place or access.
      {{SIGSEGV, SI_USER, CrashModule{"zarnu-client", 0x10}, std::nullopt, "main", 4242},
       "signal SIGSEGV sent by process 4242"},
      {{SIGBUS, SI_QUEUE, std::nullopt, std::nullopt, "t", 7}, "signal SIGBUS sent by process 7"},
      {{SIGTRAP, SI_TKILL, std::nullopt, std::nullopt, "t", 7}, "signal 5 sent by process 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_text(c.facts), c.text);
}

TEST(CrashText, CutsAtTheBuffer) {
  const CrashFacts facts{SIGSEGV, 1, std::nullopt, std::nullopt, "t"};
  char small[10];
  ASSERT_EQ(crash_text(facts, small), sizeof small);
  EXPECT_EQ(std::string_view(small, sizeof small), "access vio");
}

// ---- panics --------------------------------------------------------------------------

ReportContext snapshot() {
  return {.client_version = "0.108.0", .os = "Debian 12", .gpu = "Intel", .server = "s"};
}

TEST(PanicReport, MessageContextAndLocation) {
  struct Case {
    PanicInfo info;
    std::string_view thread;
    std::string_view context;
    std::string_view message;
  };
  const Case cases[] = {
      {{"index out of range", PanicLocation{"src\\app", 42}},
       "zarnu-voice",
       "thread zarnu-voice",
       "index out of range (src\\app:42)"},
      {{"bad session Token", PanicLocation{"src/app.cpp", 7}},
       "main",
       "thread main",
       "panic (message hidden) (src/app.cpp:7)"},
      {{std::nullopt, PanicLocation{"src/app.cpp", 9}},
       "unnamed",
       "thread unnamed",
       "panic (src/app.cpp:9)"},
      {{"disk on fire", std::nullopt}, "main", "thread main", "disk on fire"},
      {{std::nullopt, std::nullopt}, "main", "thread main", "panic"},
      // The location is not sanitised; the payload is.
      {{"peer 10.0.0.1 gone\nnext", PanicLocation{"src/10.0.0.1.cpp", 1}},
       "main",
       "thread main",
       "peer <ip> gone next (src/10.0.0.1.cpp:1)"},
  };
  const std::vector<std::string> log = {"a", "b"};
  for (const auto& c : cases) {
    const auto report = panic_report(c.info, snapshot(), c.thread, log);
    EXPECT_EQ(report.kind, ReportKind::Panic);
    EXPECT_EQ(report.context, c.context);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.os, "Debian 12");
    EXPECT_EQ(report.log, log);
  }
}

TEST(PanicReport, ThreadNames) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    ::pthread_setname_np(::pthread_self(), "zarnu-voice");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "zarnu-voice");
}

// The context is process-wide: each test sets the texts it reads back.
class ReportHookTest : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    set_report_system("Debian \"12\"", "Intel\tUHD \u00b7 encoders: h264");
    set_report_server("https://chat.example/");
    set_reports_enabled(true);
  }
  void TearDown() override {
    set_reports_enabled(true);
    TempFolder::TearDown();
  }
};

TEST_F(ReportHookTest, PanicWritesAPendingReport) {
  const PanicInfo info{"index out of range", PanicLocation{"src/app.cpp", 42}};
  const auto path = report_panic(info, folder_, 1234);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "1234.json");
  const auto loaded = load_pending_reports(folder_, "https://chat.example");
  ASSERT_EQ(loaded.size(), 1u);
  const auto& report = loaded[0].second;
  EXPECT_EQ(report.kind, ReportKind::Panic);
  EXPECT_EQ(report.client_version, "0.108.0");
  EXPECT_EQ(report.os, "Debian \"12\"");
  EXPECT_EQ(report.context, "thread main");
  EXPECT_EQ(report.message, "index out of range (src/app.cpp:42)");
}

TEST_F(ReportHookTest, PanicWritesNothingWhenDisabledOrWithoutFolder) {
  const PanicInfo info{"boom", std::nullopt};
  EXPECT_FALSE(report_panic(info, std::nullopt, 1));
  set_reports_enabled(false);
  EXPECT_FALSE(report_panic(info, folder_, 1));
  EXPECT_TRUE(files().empty());
}

// Holds a ring's lock on another thread until released.
class RingHolder {
 public:
  explicit RingHolder(const LogRing& ring)
      : thread_([this, &ring] {
          ring.try_visit_lines([this](std::string_view) {
            if (held_) return;
            held_ = true;
            holding_.set_value();
            release_.get_future().wait();
          });
        }) {
    holding_.get_future().wait();
  }
  ~RingHolder() {
    release_.set_value();
    thread_.join();
  }

 private:
  bool held_ = false;
  std::promise<void> holding_;
  std::promise<void> release_;
  std::thread thread_;
};

class NativeCrashReportTest : public ReportHookTest {
 protected:
  void SetUp() override {
    ReportHookTest::SetUp();
    ASSERT_TRUE(make_private_dirs(folder_));
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    RingWriter(ring_).write("first line\nsecond \"quoted\" \\ line\tend\n");
    RingWriter(ring_).write("third \u00e9t\u00e9 line\n");
  }
  void TearDown() override {
    ::close(fd_);
    ReportHookTest::TearDown();
  }

  // What the ordinary writer makes of the same report.
  std::string expected(std::string_view text, std::vector<std::string> log) const {
    const auto context = report_context();
    return pending_file_text(context.server, NewReport{.kind = ReportKind::Panic,
                                                       .client_version = context.client_version,
                                                       .os = context.os,
                                                       .gpu = context.gpu,
                                                       .context = "native crash",
                                                       .message = std::string(text),
                                                       .log = std::move(log)});
  }

  int fd_ = -1;
  std::shared_ptr<LogRing> ring_ = LogRing::create();
};

TEST_F(NativeCrashReportTest, WritesWhatTheOrdinaryWriterWrites) {
  constexpr std::string_view TEXT =
      "access violation (SIGSEGV) at zarnu-client+0x1a2b, reading 0x0, thread \"q\\\x01";
  ASSERT_TRUE(write_native_crash_report(fd_, TEXT, ring_.get(), 1234));
  ASSERT_TRUE(write_native_crash_report(fd_, TEXT, nullptr, 1234));
  EXPECT_EQ(read(folder_ / "1234.json"), expected(TEXT, ring_->lines()));
  EXPECT_EQ(read(folder_ / "1234-1.json"), expected(TEXT, {}));
  EXPECT_EQ(ring_->lines().size(), 3u);
  const auto loaded = load_pending_reports(folder_, "https://chat.example");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].second.message, TEXT);
}

TEST_F(NativeCrashReportTest, TakesAnEmptyLogWhileTheRingIsBusy) {
  {
    RingHolder busy(*ring_);
    ASSERT_TRUE(write_native_crash_report(fd_, "crash", ring_.get(), 5));
  }
  EXPECT_EQ(read(folder_ / "5.json"), expected("crash", {}));
}

TEST_F(NativeCrashReportTest, FollowsContextChangesAndTheSetting) {
  set_report_server("https://other.example");
  add_encoders("vaapi");
  ASSERT_TRUE(write_native_crash_report(fd_, "crash", nullptr, 6));
  EXPECT_EQ(read(folder_ / "6.json"), expected("crash", {}));
  set_reports_enabled(false);
  EXPECT_FALSE(write_native_crash_report(fd_, "crash", nullptr, 7));
  EXPECT_FALSE(fs::exists(folder_ / "7.json"));
  EXPECT_FALSE(write_native_crash_report(-1, "crash", nullptr, 8));
}

// ---- crashing child processes ----------------------------------------------------------

// `text` is `head`, one or more characters of `middle`, then `tail`.
bool matches(std::string_view text, std::string_view head, std::string_view middle,
             std::string_view tail) {
  if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
    return false;
  const auto inner = text.substr(head.size(), text.size() - head.size() - tail.size());
  return inner.find_first_not_of(middle) == std::string_view::npos;
}

struct Ended {
  bool signaled = false;
  int signal = 0;
  int status = 0;
};

// Runs `argv` with `env`; standard output into `output` when given, else to `log_file`.
// `on_output` is called with the child and its output so far after each read until it
// returns true.
Ended run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& log_file, std::string* output = nullptr,
          std::function<bool(pid_t, std::string_view)> on_output = {}) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::dup2(output ? pipe_fds[1] : log_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(log_fd);
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    if (output) output->append(chunk, static_cast<std::size_t>(n));
    if (output && on_output && on_output(pid, *output)) on_output = {};
  }
  ::close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// An independent JSON reader: Python's, printing "name=value" lines (keys in file order).
constexpr const char* PYTHON_CHECK = R"(import json, sys
pairs = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=lambda kv: kv)
top = dict(pairs)
print("keys=" + ",".join(k for k, _ in pairs))
print("report_keys=" + ",".join(k for k, _ in top["report"]))
report = dict(top["report"])
print("server=" + top["server"])
for key in ("kind", "client_version", "os", "gpu", "context", "message"):
    print(key + "=" + report[key])
for line in report["log"]:
    print("log=" + line)
)";

class CrashChildTest : public TempFolder {
 protected:
  // Sanitizers leave the crash signals to the program.
  static std::vector<std::string> helper_env() {
    return {
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:allow_user_segv_handler=1:detect_leaks=0",
        "UBSAN_OPTIONS=print_stacktrace=0"};
  }

  // Runs the helper in `mode`.
  Ended crash(std::string_view mode) {
    return run({ZARNU_CRASH_HELPER, std::string(mode), folder_.string()}, helper_env(),
               root_ / "helper.log");
  }

  std::string helper_log() const { return read(root_ / "helper.log"); }

  // The one report file's fields as Python reads them.
  std::multimap<std::string, std::string> the_report() {
    const auto written = files();
    EXPECT_EQ(written.size(), 1u) << helper_log();
    if (written.size() != 1) return {};
    const auto text = read(written[0]);
    EXPECT_TRUE(text.starts_with(R"({"server":"https://chat.example","report":{"kind":"panic",)"))
        << text;
    EXPECT_TRUE(text.ends_with("]}}")) << text;
    EXPECT_EQ(written[0].filename().string().find_first_not_of("0123456789"),
              written[0].filename().string().size() - 5)
        << written[0];
    struct stat st {};
    EXPECT_EQ(::stat(written[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string out;
    const auto ended = run({"/usr/bin/python3", "-c", PYTHON_CHECK, written[0].string()},
                           {"PYTHONIOENCODING=utf-8"}, root_ / "python.log", &out);
    EXPECT_FALSE(ended.signaled);
    EXPECT_EQ(ended.status, 0) << read(root_ / "python.log") << text;
    std::multimap<std::string, std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
  }

  static std::string one(const std::multimap<std::string, std::string>& fields,
                         const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? "<missing>" : it->second;
  }

  static std::vector<std::string> log_of(const std::multimap<std::string, std::string>& fields) {
    std::vector<std::string> out;
    for (auto [it, end] = fields.equal_range("log"); it != end; ++it) out.push_back(it->second);
    return out;
  }

  void expect_common(const std::multimap<std::string, std::string>& fields) {
    EXPECT_EQ(one(fields, "keys"), "server,report");
    EXPECT_EQ(one(fields, "report_keys"), "kind,client_version,os,gpu,context,message,log");
    EXPECT_EQ(one(fields, "server"), "https://chat.example");
    EXPECT_EQ(one(fields, "kind"), "panic");
    EXPECT_EQ(one(fields, "client_version"), "0.108.0");
    EXPECT_EQ(one(fields, "os"), "Helper OS");
    EXPECT_EQ(one(fields, "gpu"), "Helper GPU \"x\"");
  }

  // The helper's lines in the ring: the token line is hidden, the address masked.
  void expect_helper_log(const std::multimap<std::string, std::string>& fields) {
    const auto log = log_of(fields);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].ends_with("INFO zarnu_client::crash_helper: helper ready mode=" + mode_))
        << log[0];
    EXPECT_TRUE(log[1].ends_with("WARN zarnu_client::crash_helper: peer <ip> said \"bye\""))
        << log[1];
  }

  std::string mode_;
};

TEST_F(CrashChildTest, NullDereferenceLeavesOneReportAndDiesWithSigsegv) {
  mode_ = "segv";
  const auto ended = crash(mode_);
  EXPECT_TRUE(ended.signaled) << "status " << ended.status << "\n" << helper_log();
  EXPECT_EQ(ended.signal, SIGSEGV) << helper_log();
  const auto fields = the_report();
  expect_common(fields);
  EXPECT_EQ(one(fields, "context"), "native crash");
  EXPECT_TRUE(matches(one(fields, "message"), "access violation (SIGSEGV) at zarnu_crash_helper+0x",
                      "0123456789abcdef", ", writing 0x0, thread main"))
      << one(fields, "message");
  expect_helper_log(fields);
}

TEST_F(CrashChildTest, StackOverflowIsReportedFromTheAlternateStack) {
  mode_ = "overflow";
  const auto ended = crash(mode_);
  EXPECT_TRUE(ended.signaled) << helper_log();
  EXPECT_EQ(ended.signal, SIGSEGV);
  const auto fields = the_report();
  expect_common(fields);
  const auto message = one(fields, "message");
  EXPECT_TRUE(message.starts_with("access violation (SIGSEGV) at zarnu_crash_helper+0x") &&
              message.ends_with(", thread main"))
      << message;
  expect_helper_log(fields);
}

TEST_F(CrashChildTest, CrashWhileTheRingIsBusyHasAnEmptyLog) {
  mode_ = "ring-busy";
  const auto ended = crash(mode_);
  EXPECT_TRUE(ended.signaled) << helper_log();
  EXPECT_EQ(ended.signal, SIGSEGV);
  const auto fields = the_report();
  expect_common(fields);
  EXPECT_EQ(one(fields, "context"), "native crash");
  EXPECT_TRUE(log_of(fields).empty());
}

TEST_F(CrashChildTest, UncaughtExceptionLeavesOneReportAndDiesWithSigabrt) {
  mode_ = "throw";
  const auto ended = crash(mode_);
  EXPECT_TRUE(ended.signaled) << helper_log();
  EXPECT_EQ(ended.signal, SIGABRT);
  const auto fields = the_report();
  expect_common(fields);
  EXPECT_EQ(one(fields, "context"), "thread zarnu-voice");
  EXPECT_EQ(one(fields, "message"), "disk on fire");
  expect_helper_log(fields);
  // The previous terminate handler still ran.
  EXPECT_NE(helper_log().find("disk on fire"), std::string::npos) << helper_log();
}

TEST_F(CrashChildTest, PanicLeavesOneReportWithItsLocation) {
  mode_ = "panic";
  const auto ended = crash(mode_);
  EXPECT_TRUE(ended.signaled) << helper_log();
  EXPECT_EQ(ended.signal, SIGABRT);
  const auto fields = the_report();
  expect_common(fields);
  EXPECT_EQ(one(fields, "context"), "thread main");
  EXPECT_TRUE(matches(one(fields, "message"),
                      "index out of range (tests/logring/crash_helper/main.cpp:", "0123456789",
                      ")"))
      << one(fields, "message");
  expect_helper_log(fields);
}

TEST_F(CrashChildTest, SignalSentByAnotherProcessNamesTheSender) {
  mode_ = "wait";
  std::string said;
  const auto ended = run({ZARNU_CRASH_HELPER, mode_, folder_.string()}, helper_env(),
                         root_ / "helper.log", &said, [](pid_t helper, std::string_view out) {
                           if (!out.ends_with("waiting\n")) return false;
                           ::kill(helper, SIGSEGV);
                           return true;
                         });
  EXPECT_TRUE(ended.signaled) << helper_log();
  EXPECT_EQ(ended.signal, SIGSEGV);
  const auto fields = the_report();
  expect_common(fields);
  EXPECT_EQ(one(fields, "context"), "native crash");
  EXPECT_EQ(one(fields, "message"), fmt::format("signal SIGSEGV sent by process {}", ::getpid()));
  expect_helper_log(fields);
}

TEST_F(CrashChildTest, NothingIsWrittenWithoutContextOrWithReportsOff) {
  struct Case {
    std::string_view mode;
    int signal;
  };
  for (const auto& c : {Case{"no-context", SIGABRT}, Case{"disabled", SIGSEGV}}) {
    const auto ended = crash(c.mode);
    EXPECT_TRUE(ended.signaled) << c.mode << "\n" << helper_log();
    EXPECT_EQ(ended.signal, c.signal) << c.mode;
    EXPECT_TRUE(files().empty()) << c.mode;
  }
}

}  // namespace
}  // namespace zarnu::logring
