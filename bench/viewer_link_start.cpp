// The viewer's first SRTP session, in a fresh process each time (the library starts once per
// process, and a viewer is a process per Watch), in ms:
//
//   BM_FirstSessionCold     made on the connection's path with the library not started:
//                           the library's start (its self-tests and NSS) is paid there;
//   BM_FirstSessionStarted  made after the viewer's start-up thread has started the library,
//                           which it does beside the window's start, before any offer;
//   BM_LibraryStart         that start alone, off the connection's path;
//   BM_LaterSession         reference: a second session in a process that has one.
//
// Each iteration forks a child that does the step and reports its time through a pipe.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <peerlink/srtp/session.hpp>

namespace {

namespace srtp = peerlink::srtp;
using Clock = std::chrono::steady_clock;

enum class Step { Cold, Started, Start, Later };

srtp::Session session() {
  const auto profile = srtp::Profile::AeadAes128Gcm;
  std::vector<std::uint8_t> key(srtp::key_length(profile) + srtp::salt_length(profile), 0x42);
  const srtp::MasterKey master{profile, srtp::SecretBytes(key)};
  return srtp::Session::create(master, master).value();
}

double child(Step step) {
  if (step == Step::Started) {
    // The viewer's start-up thread; the first link comes after it has ended.
    std::thread([] { (void)srtp::prepare_library(); }).join();
  }
  if (step == Step::Later) (void)session();
  const auto t0 = Clock::now();
  if (step == Step::Start)
    (void)srtp::prepare_library();
  else
    (void)session();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double in_fresh_process(Step step) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    const double seconds = child(step);
    const bool written = ::write(fds[1], &seconds, sizeof seconds) == sizeof seconds;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  double seconds = -1;
  const bool read = ::read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child");
  return seconds;
}

void run(benchmark::State& state, Step step) {
  for (auto _ : state) state.SetIterationTime(in_fresh_process(step));
}

void BM_FirstSessionCold(benchmark::State& state) {
  run(state, Step::Cold);
}
void BM_FirstSessionStarted(benchmark::State& state) {
  run(state, Step::Started);
}
void BM_LibraryStart(benchmark::State& state) {
  run(state, Step::Start);
}
void BM_LaterSession(benchmark::State& state) {
  run(state, Step::Later);
}

}  // namespace

BENCHMARK(BM_FirstSessionCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstSessionStarted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LibraryStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LaterSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
