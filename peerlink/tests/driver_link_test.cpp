// Two connections over real sockets and the default runtime: directly on 127.0.0.1,
// inside a loopback-only network namespace (also with 20 % loss), through coturn with
// relay-only policy, and an ICE restart that rebinds.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "../../peerlink-turn/tests/real_udp.hpp"
#include "driver_support.hpp"

namespace peerlink::driver_test {
namespace {

using Clock = std::chrono::steady_clock;

int sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A loopback-only network namespace of this test process, removed when it goes.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& tag)
      : name_("zt-driver-" + tag + "-" + std::to_string(::getpid())) {
    (void)sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0 && exec("ip link set lo up");
  }
  ~NetNamespace() { (void)sh("ip netns del " + name_); }
  bool ok() const { return ok_; }
  // Entered with nsenter, which switches the network namespace alone: `ip netns exec`
  // also remounts "/" and /sys, which a chroot refuses.
  bool exec(const std::string& command) const {
    return sh("nsenter --net=/run/netns/" + name_ + " " + command) == 0;
  }
  // Drops `percent` % of every packet sent inside the namespace.
  bool drop_output(int percent) const {
    return exec("nft add table inet zt_driver") &&
           exec("nft add chain inet zt_driver out '{ type filter hook output priority 0; }'") &&
           exec("nft add rule inet zt_driver out numgen random mod 100 \\< " +
                std::to_string(percent) + " drop");
  }
  // `body` on a thread inside the namespace; threads it starts stay inside.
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
};

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Two connections on one runtime, their candidates and credentials exchanged by the
// test thread.
struct Pair {
  runtime::testing::RuntimeOwner rt = runtime::testing::make_runtime(2, "drv-link");
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::defaults::DefaultRuntime>();
  std::optional<Connection> a, b;
  std::size_t forwarded_a = 0, forwarded_b = 0;

  explicit Pair(DriverSettings settings) {
    a.emplace(runtime, *rt, true, settings);
    b.emplace(runtime, *rt, false, settings);
  }

  bool start() {
    if (!a->started() || !b->started()) return false;
    auto ca = a->with_core([](TestCore& c) { return c.credentials(); });
    auto cb = b->with_core([](TestCore& c) { return c.credentials(); });
    const Instant now = Clock::now();
    a->with_core([&](TestCore& c) { c.start(cb.first, cb.second, now); });
    b->with_core([&](TestCore& c) { c.start(ca.first, ca.second, now); });
    return a->post(pc::driver_message::IceGathering{}) &&
           b->post(pc::driver_message::IceGathering{});
  }

  // Trickles what each side gathered to the other.
  void forward() {
    auto take = [](Connection& from, std::size_t& done) {
      std::lock_guard lock(from.handler->mutex);
      std::vector<ice::Candidate> out(from.handler->candidates.begin() + done,
                                      from.handler->candidates.end());
      done = from.handler->candidates.size();
      return out;
    };
    for (auto& c : take(*a, forwarded_a))
      b->with_core([&](TestCore& core) { (void)core.add_remote(c); });
    for (auto& c : take(*b, forwarded_b))
      a->with_core([&](TestCore& core) { (void)core.add_remote(c); });
    a->wake();
    b->wake();
  }

  bool until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      forward();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  bool connected() { return a->handler->connected() && b->handler->connected(); }

  // `text` from one side reaches the other.
  static bool carries(Connection& from, Connection& to, const std::string& text) {
    if (!from.with_core([&](TestCore& c) { return c.send_data(bytes(text), Clock::now()); }))
      return false;
    from.wake();
    return runtime::testing::eventually([&] {
      return to.with_core([&](TestCore& c) {
        return std::find(c.received.begin(), c.received.end(), bytes(text)) != c.received.end();
      });
    });
  }

  void close() {
    runtime::mark_closed(*a->shared);
    runtime::mark_closed(*b->shared);
    EXPECT_TRUE(runtime::testing::eventually([&] { return a->ended() && b->ended(); }));
  }
};

DriverSettings loopback() {
  DriverSettings s;
  s.udp_bind_addresses = {"127.0.0.1:0"};
  return s;
}

void connect_and_carry(Pair& p) {
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.until([&] { return p.connected(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(Pair::carries(*p.a, *p.b, "from a"));
  EXPECT_TRUE(Pair::carries(*p.b, *p.a, "from b"));
  EXPECT_EQ(p.a->with_core([](TestCore& c) { return c.selected_local_type(); }),
            ice::CandidateType::Host);
}

TEST(DriverLink, ConnectsDirectlyOnLoopbackAndCarriesData) {
  Pair p(loopback());
  connect_and_carry(p);
  p.close();
}

TEST(DriverLink, ConnectsInsideALoopbackOnlyNamespace) {
  NetNamespace ns("direct");
  ASSERT_TRUE(ns.ok());
  ns.enter([] {
    Pair p(loopback());
    connect_and_carry(p);
    p.close();
  });
}

// Real sockets and a real loss for a few seconds; the half minute that never leaves
// Connected is peerlink-ice's TwoAgents test of the same timings, in virtual time.
TEST(DriverLink, StaysConnectedWithOneFifthOfThePacketsLost) {
  NetNamespace ns("loss");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.drop_output(20));
  ns.enter(
      [] {
        Pair p(loopback());
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.until([&] { return p.connected(); }, std::chrono::seconds(20)));
        const auto start = Clock::now();
        int sent = 0, heard = 0;
        // Fifty ticks, 100 ms apart: all fifty get through once in 70 000 runs.
        while (sent < 50) {
          ASSERT_TRUE(p.connected())
              << "left Connected after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms";
          const std::string text = "tick " + std::to_string(sent++);
          p.a->with_core([&](TestCore& c) { (void)c.send_data(bytes(text), Clock::now()); });
          p.a->wake();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        heard = static_cast<int>(p.b->with_core([](TestCore& c) { return c.received.size(); }));
        // Each datagram gets through four times in five.
        EXPECT_GT(heard, sent / 2);
        EXPECT_LT(heard, sent);
        p.close();
      });
}

// The coturn sessions (from its verbose log) with a line containing `what`.
std::set<std::string> sessions_with(const std::string& log, const std::string& what) {
  std::set<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("session ");
    if (at == std::string::npos || line.find(what) == std::string::npos) continue;
    const auto end = line.find(':', at);
    out.insert(line.substr(at + 8, end - at - 8));
  }
  return out;
}

DriverSettings relay_only(const turn::real::Coturn& server) {
  DriverSettings s = loopback();
  s.ice_servers = {{{"turn:" + server.address().to_string() + "?transport=udp"},
                    turn::real::Coturn::USER,
                    turn::real::Coturn::PASSWORD}};
  s.ice_transport_policy = pc::RTCIceTransportPolicy::Relay;
  return s;
}

TEST(DriverLink, ConnectsThroughCoturnWithRelayOnlyAndReleasesOnClose) {
  turn::real::Coturn server({"--verbose"});
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture logs;
  {
    Pair p(relay_only(server));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.until([&] { return p.connected(); }, std::chrono::seconds(15))) << server.log();
    EXPECT_EQ(p.a->with_core([](TestCore& c) { return c.selected_local_type(); }),
              ice::CandidateType::Relay);
    EXPECT_TRUE(Pair::carries(*p.a, *p.b, "relayed a"));
    EXPECT_TRUE(Pair::carries(*p.b, *p.a, "relayed b"));
    // Only relay candidates were offered.
    for (auto* c : {&*p.a, &*p.b}) {
      std::lock_guard lock(c->handler->mutex);
      for (const auto& cand : c->handler->candidates)
        EXPECT_EQ(cand.candidate_type, ice::CandidateType::Relay);
    }
    p.close();
    // The release tasks run on after the drivers, on the same runtime.
    EXPECT_TRUE(runtime::testing::eventually([&] {
      // Confirmed, after however many sends a loaded machine needed.
      return logs.count("released after") - logs.count("not confirmed released") == 2;
    })) << server.log();
  }
  EXPECT_EQ(logs.count("not confirmed released"), 0u);
  // Every session that got an allocation gave it back with lifetime 0.
  EXPECT_EQ(sessions_with(server.log(), "incoming packet ALLOCATE processed, success").size(), 2u);
  EXPECT_EQ(
      sessions_with(server.log(), "incoming packet ALLOCATE processed, success"),
      sessions_with(server.log(), "refreshed, realm=<zarnu.test>, username=<zarnu>, lifetime=0"))
      << server.log();
}

TEST(DriverLink, IceRestartWithRebindReleasesFromTheOldSocketThenGathersOnNewOnes) {
  turn::real::Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture logs;
  auto rt = runtime::testing::make_runtime(2, "drv-rebind");
  auto runtime = std::make_shared<runtime::defaults::DefaultRuntime>();
  DriverSettings s = relay_only(server);
  s.ice_transport_policy = pc::RTCIceTransportPolicy::All;
  Connection c(runtime, *rt, true, s);
  ASSERT_TRUE(c.started().has_value());
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  auto relay_candidates = [&] {
    std::lock_guard lock(c.handler->mutex);
    std::vector<ice::Candidate> out;
    for (const auto& cand : c.handler->candidates)
      if (cand.candidate_type == ice::CandidateType::Relay) out.push_back(cand);
    return out;
  };
  auto host_port = [&](std::size_t nth) {
    std::lock_guard lock(c.handler->mutex);
    std::size_t seen = 0;
    for (const auto& cand : c.handler->candidates)
      if (cand.candidate_type == ice::CandidateType::Host && seen++ == nth) return cand.port;
    return std::uint16_t{0};
  };
  ASSERT_TRUE(runtime::testing::eventually([&] { return relay_candidates().size() == 1; }))
      << server.log();
  const std::uint16_t old_port = host_port(0);
  ASSERT_NE(old_port, 0);

  c.shared->ice_restart_pending.store(1);
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  ASSERT_TRUE(runtime::testing::eventually([&] { return relay_candidates().size() == 2; }))
      << server.log();
  const std::uint16_t new_port = host_port(1);
  EXPECT_NE(new_port, 0);
  EXPECT_NE(new_port, old_port);
  const std::string old_local = "127.0.0.1:" + std::to_string(old_port);
  ASSERT_TRUE(runtime::testing::eventually([&] {
    return logs.count("TURN allocation from " + old_local + " to " + server.address().to_string() +
                      " released after") == 1;
  })) << server.log();
  // The restart bound new sockets first, then gathered on them.
  const auto lines = logs.lines();
  std::size_t rebound = lines.size(), started_new = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message.starts_with("ICE restart rebound transports; local addrs now [127.0.0.1:" +
                                     std::to_string(new_port) + "]"))
      rebound = std::min(rebound, i);
    if (lines[i].message.starts_with("TURN allocation started from 127.0.0.1:" +
                                     std::to_string(new_port)))
      started_new = std::min(started_new, i);
  }
  EXPECT_LT(rebound, lines.size());
  EXPECT_LT(rebound, started_new);
  // A second gathering without a new request stays on the same socket.
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  // The handler hears of the candidate after the core has it.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    return c.with_core([](TestCore& core) { return core.end_of_candidates; }) == 3 &&
           host_port(2) != 0;
  }));
  EXPECT_EQ(host_port(2), new_port);
}

TEST(DriverLink, AConfigurationResetReleasesThroughTheDriverOnTheSocketItStillReads) {
  turn::real::Coturn server;
  ASSERT_TRUE(server.ready()) << server.log();
  LogCapture logs;
  auto rt = runtime::testing::make_runtime(2, "drv-reset");
  auto runtime = std::make_shared<runtime::defaults::DefaultRuntime>();
  DriverSettings s = relay_only(server);
  s.ice_transport_policy = pc::RTCIceTransportPolicy::All;
  Connection c(runtime, *rt, true, s);
  ASSERT_TRUE(c.started().has_value());
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  std::uint16_t port = 0;
  ASSERT_TRUE(runtime::testing::eventually([&] {
    std::lock_guard lock(c.handler->mutex);
    for (const auto& cand : c.handler->candidates) {
      if (cand.candidate_type == ice::CandidateType::Host) port = cand.port;
      if (cand.candidate_type == ice::CandidateType::Relay) return true;
    }
    return false;
  })) << server.log();
  // Other servers: the allocation is given back while the socket stays the driver's.
  ASSERT_TRUE(c.post(pc::driver_message::UpdateIceConfiguration{{}, 1}));
  ASSERT_TRUE(c.post(pc::driver_message::IceGathering{}));
  const std::string line = "TURN allocation from 127.0.0.1:" + std::to_string(port) + " to " +
                           server.address().to_string() + " released after";
  EXPECT_TRUE(runtime::testing::eventually([&] { return logs.count(line) == 1; })) << server.log();
  EXPECT_EQ(logs.count("socket read failed"), 0u);
  // The driver still reads the socket: gathering goes on and ends.
  EXPECT_TRUE(runtime::testing::eventually(
      [&] { return c.with_core([](TestCore& core) { return core.end_of_candidates; }) == 2; }));
  EXPECT_FALSE(c.ended());
}

}  // namespace
}  // namespace peerlink::driver_test
