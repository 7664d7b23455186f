// A private PulseAudio daemon for one test: its own runtime and home folders in a temporary
// directory, a null sink "ci_sink" and a pipe source "ci_mic" fed from a FIFO, reached
// through PULSE_SERVER. Started as a child and killed by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Starts a sound server for the test process and steers it through command-line clients. The
// constructor sets the environment first, because both the spawned daemon and the shells started
// by run() inherit it, then polls until the sink shows up and sets ready; tests check ready before
// anything else. While a tone is fed, a second thread writes the FIFO and shares the feeding flag
// with the test thread.
extern char** environ;

namespace zarnu::audio::test {

// The final check after the loop counts a condition that came true during the last sleep, and
// gives a limit of zero one try. A slow done() can overrun the limit, as it is not interrupted.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class PulseDaemon {
 public:
  PulseDaemon() {
    char dir[] = "/tmp/zarnu-pulse-XXXXXX";
    // mkdtemp fills in the X's in place, so dir is a writable array. On failure root stays empty
    // and ready false, and the destructor has nothing to kill or delete.
    if (!mkdtemp(dir)) return;
    root = dir;
    std::filesystem::create_directories(root + "/run");
    std::filesystem::create_directories(root + "/home");
    chmod((root + "/run").c_str(), 0700);
    socket = root + "/native";
    fifo = root + "/mic.fifo";
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    std::vector<std::string> args{
        "pulseaudio",
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--disallow-module-loading=no",
        "--use-pid-file=no",
        "--log-target=file:" + root + "/pa.log",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
        "--load=module-null-sink sink_name=ci_sink",
        "--load=module-pipe-source source_name=ci_mic file=" + fifo +
            " format=s16le rate=48000 channels=1"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
    // An answer alone proves nothing, since pactl's error text is captured too; the sink's name
    // appears only once the daemon serves it.
    ready =
        pid != 0 && wait_for([&] { return pactl("info").find("ci_sink") != std::string::npos; });
    if (ready) {
      pactl("set-default-sink ci_sink");
      pactl("set-default-source ci_mic");
    }
  }

  ~PulseDaemon() {
    stop_feeding();
    // A pid of 0 means no child was started; kill(0, ...) would signal the test's own process
    // group.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  std::string pactl(const std::string& args) const { return run("pactl " + args + " 2>&1"); }

  // The index of the last loaded module of that name ("module-null-sink"); empty if none.
  std::string module_id(const std::string& module) const {
    const std::string modules = pactl("list short modules");
    std::string id;
    for (std::size_t at = 0; at < modules.size();) {
      const std::size_t end = modules.find('\n', at);
      const std::string line = modules.substr(at, end - at);
      // The index is the text before the first tab: "7\tmodule-null-sink\t..." gives "7".
      if (line.find(module) != std::string::npos) id = line.substr(0, line.find('\t'));
      at = end == std::string::npos ? modules.size() : end + 1;
    }
    return id;
  }

  static std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    pclose(p);
    return out;
  }

  // Writes a 16-bit tone into the pipe source until stopped.
  void feed_tone(float frequency, float amplitude) {
    // Set before the thread starts, or its loop could see false and end at once.
    feeding = true;
    feeder = std::thread([this, frequency, amplitude] {
      // Opening for writing with O_NONBLOCK fails when nobody reads the FIFO, so the daemon must
      // have loaded the pipe source by now.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) return;
      std::vector<int16_t> chunk(480);
      std::size_t n = 0;
      // The pipe source passes bytes on as they come: pace them at 48 kHz.
      auto next = std::chrono::steady_clock::now();
      while (feeding) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        for (auto& s : chunk)
          s = static_cast<int16_t>(
              amplitude * 32767.0f *
              std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(n++) / 48000.0f));
        std::size_t at = 0;
        const auto* bytes = reinterpret_cast<const char*>(chunk.data());
        const std::size_t size = chunk.size() * 2;
        // A full pipe takes part of the chunk or nothing. Retesting feeding here lets
        // stop_feeding() join even when the reader has stalled.
        while (feeding && at < size) {
          const ssize_t w = write(fd, bytes + at, size - at);
          if (w > 0)
            at += static_cast<std::size_t>(w);
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      close(fd);
    });
  }
  void stop_feeding() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }

  std::string root, socket, fifo;
  pid_t pid = 0;
  bool ready = false;
  std::atomic<bool> feeding{false};
  std::thread feeder;
};

}  // namespace zarnu::audio::test
