// Shared fixtures of the transport tests: a log capture on the peer-link hook, a runtime
// with a virtual clock and a table of host names, coturn (the TURN client tests' own
// fixture), and network namespaces made and removed by the test.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/proto/log.hpp>
#include <peerlink/runtime/default_runtime.hpp>

#include "../../peerlink-turn/tests/real_udp.hpp"
#include "test_support.hpp"

namespace peerlink::peer_connection::transport::testing {

using namespace std::chrono_literals;
namespace log = proto::log;
using proto::Instant;
using proto::SocketAddr;

inline SocketAddr addr(std::string_view text) {
  return SocketAddr::parse(text).value();
}

// Every peer-link log line written while it lives, as "LEVEL target: message".
class LogCapture {
 public:
  explicit LogCapture(log::Level max = log::Level::Trace) {
    std::lock_guard lock(mutex());
    lines().clear();
    log::set_sink(&sink, max);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : all()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::string dump() const {
    std::string out;
    for (const auto& l : all()) out += l + "\n";
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    static constexpr const char* NAMES[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(mutex());
    lines().push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(target) +
                      ": " + std::string(message));
  }
};

// The default runtime with a clock the test moves and host names it answers from a
// table (literals stand for themselves; anything else fails).
class VirtualRuntime final : public runtime::defaults::DefaultRuntime {
 public:
  std::string debug() const override { return "VirtualRuntime"; }
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set_now(Instant at) {
    std::lock_guard lock(mutex_);
    now_ = at;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  void add_host(std::string text, std::vector<SocketAddr> addrs) {
    std::lock_guard lock(mutex_);
    hosts_[std::move(text)] = std::move(addrs);
  }
  // Timers that move the virtual clock to their deadline and complete at once.
  void use_instant_timers() { instant_timers_ = true; }
  boost::asio::awaitable<void> timer(proto::Duration duration) override {
    if (!instant_timers_) co_return co_await DefaultRuntime::timer(duration);
    advance(std::chrono::nanoseconds(duration.secs * 1'000'000'000 + duration.nanos));
    co_await DefaultRuntime::yield_now();
  }
  std::vector<std::string> resolved() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  boost::asio::awaitable<runtime::IoResult<std::vector<SocketAddr>>> resolve_host(
      std::string_view host) override {
    std::string text(host);
    std::optional<std::vector<SocketAddr>> found;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(text);
      if (auto it = hosts_.find(text); it != hosts_.end()) found = it->second;
    }
    if (!found)
      if (auto literal = SocketAddr::parse(text)) found = std::vector{*literal};
    if (!found)
      co_return std::unexpected(runtime::IoError::custom(runtime::IoErrorKind::Other,
                                                         "failed to lookup address information"));
    co_return *found;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_ = Instant{} + std::chrono::hours(1000);
  std::map<std::string, std::vector<SocketAddr>> hosts_;
  std::vector<std::string> asked_;
  std::atomic<bool> instant_timers_{false};
};

using turn::real::Coturn;
using turn::real::UdpSocket;

// Runs a shell command; its exit status.
inline int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A network namespace of this test process, removed with its veth pairs when it goes.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag)
      : name_("zt-transport-" + tag + "-" + std::to_string(::getpid())) {
    (void)sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0 && run("ip link set lo up");
  }
  ~NetNamespace() {
    for (const auto& link : host_links_) (void)sh("ip link del " + link);
    (void)sh("ip netns del " + name_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // `ip ...` inside the namespace. Entered with nsenter, which switches the network
  // namespace alone: `ip -n` also remounts "/", which a chroot refuses.
  bool run(const std::string& ip_args) {
    return sh("nsenter --net=/run/netns/" + name_ + " " + ip_args) == 0;
  }

  // A veth pair: `inside` in the namespace with `cidr`, its peer left on the host, down
  // and unaddressed.
  bool add_veth(const std::string& inside, const std::string& cidr) {
    const std::string outside = "zt" + std::to_string(::getpid() % 100000) + inside.substr(0, 4);
    if (sh("ip link add " + outside + " type veth peer name " + inside + " netns " + name_) != 0)
      return false;
    host_links_.push_back(outside);
    (void)sh("ip link set " + outside + " up");
    return run("ip addr add " + cidr + " dev " + inside) && run("ip link set " + inside + " up");
  }

  // `body` on a thread that has entered the namespace.
  void enter(const std::function<void()>& body) const {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter " << name_;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      body();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::vector<std::string> host_links_;
};

}  // namespace peerlink::peer_connection::transport::testing
