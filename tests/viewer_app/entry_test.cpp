// The viewer's entry as a process: its lines on standard output, its log on standard error,
// and its end after exactly one "closed" line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zarnu::viewer::app {
namespace {

struct Finished {
  std::string out;
  std::string err;
  int status = -1;
};

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs the probe with `input` on its standard input, closed afterwards unless `keep_open`.
Finished run_probe(const std::string& input, bool keep_open, std::vector<std::string> env = {}) {
  const char* probe = std::getenv("ZARNU_VIEWER_PROBE");
  EXPECT_NE(probe, nullptr);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (char** e = environ; *e != nullptr; ++e) env.insert(env.begin(), *e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(probe), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, probe, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  if (!keep_open) ::close(in[1]);
  Finished finished;
  std::thread err_reader([&] { finished.err = read_to_end(err[0]); });
  finished.out = read_to_end(out[0]);
  err_reader.join();
  ::waitpid(pid, &finished.status, 0);
  if (keep_open) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  return finished;
}

int exit_code(const Finished& f) {
  return WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ViewerEntry, TheEndOfInputClosesWithEof) {
  const Finished f = run_probe("  \n", false);
  EXPECT_EQ(f.out, "closed eof\n") << f.err;
  EXPECT_EQ(exit_code(f), 0) << f.err;
}

TEST(ViewerEntry, StopClosesOnceAndEndsWhileTheInputStaysOpen) {
  const Finished f = run_probe("nonsense\n stop \nstop\n", true);
  EXPECT_EQ(count(f.out, "closed "), 1u) << f.out;
  EXPECT_NE(f.out.find("closed stop\n"), std::string::npos) << f.out;
  EXPECT_EQ(exit_code(f), 0) << f.err;
  EXPECT_EQ(count("\n" + f.err,
                  "\n WARN zarnu_client::viewer::app: ignoring a line from the main client "
                  "error=not a probe line\n"),
            1u)
      << f.err;
}

TEST(ViewerEntry, AFailedAnswerIsLoggedAndClosesWithFailed) {
  // A filter that does not read leaves the viewer's default filter, not silence.
  const Finished f = run_probe("offer\n", true, {"ZARNU_LOG=no such=filter"});
  EXPECT_EQ(f.out, "closed failed\n") << f.err;
  EXPECT_NE(f.err.find("ERROR zarnu_client::viewer::app: could not answer the stream offer "
                       "error=no peer here\n"),
            std::string::npos)
      << f.err;
  EXPECT_EQ(exit_code(f), 0);
}

// The SRTP library starts on a thread of its own at the start, whether an offer comes or not.
TEST(ViewerEntry, TheLinksArePreparedAtTheStartOnAThreadOfTheirOwn) {
  const Finished f = run_probe("", false);
  EXPECT_EQ(count(f.err, "links prepared on zarnu-viewer-sr\n"), 1u) << f.err;
  EXPECT_EQ(f.err.find("SRTP library did not start"), std::string::npos) << f.err;
  EXPECT_EQ(exit_code(f), 0) << f.err;
}

// The entry returns only after its threads have ended: none of them runs on into the exit
// handlers, whether the input ends or stays open after "stop".
TEST(ViewerEntry, NoThreadOfTheViewerRunsIntoTheExitHandlers) {
  for (const bool keep_open : {true, false}) {
    SCOPED_TRACE(keep_open ? "stop, the input open" : "the input ends");
    const Finished f = run_probe(keep_open ? "stop\n" : "", keep_open,
                                 {"ZARNU_PROBE_THREADS_AT_EXIT=1"});
    EXPECT_EQ(f.err.find("running at exit"), std::string::npos) << f.err;
    EXPECT_EQ(exit_code(f), 0) << f.err;
  }
}

}  // namespace
}  // namespace zarnu::viewer::app
