// The hold and the outbox of `HoleSocket`, over a scripted inner socket and scripted fates.
#include "voice/sockets/hole_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <peerlink/runtime/async_runtime.hpp>

#include "support/log_capture.hpp"

namespace zarnu::voice::sockets {
namespace {

namespace prt = peerlink::runtime;
using namespace std::chrono_literals;
using netsim::DatagramFate;
using netsim::Direction;

// One receive result of the inner socket: datagrams of `stride` bytes in one buffer.
struct Group {
  std::string bytes;
  // The datagram length within the buffer; the last datagram may be shorter, as with 250 bytes at
  // a stride of 100.
  std::size_t stride;
};

// Stands in for the system socket below `HoleSocket`: it hands out scripted groups and records
// what is sent. The mutex is needed because delayed sends come from the runtime's worker while the
// test thread reads.
class ScriptedSocket final : public prt::AsyncUdpSocket {
 public:
  std::string debug() const override { return "ScriptedSocket"; }
  prt::IoResult<prt::SocketAddr> local_addr() const override { return prt::SocketAddr{}; }
  prt::Poll<prt::IoResult<std::size_t>> poll_send(prt::Context&, const prt::Transmit& t) override {
    std::lock_guard lock(mutex);
    // The bytes are copied, since the transmit only points at the caller's memory. The send is
    // always ready and complete.
    sent.emplace_back(t.contents.begin(), t.contents.end());
    return prt::IoResult<std::size_t>(t.contents.size());
  }
  prt::Poll<prt::IoResult<std::size_t>> poll_recv(prt::Context&,
                                                  std::span<const std::span<std::uint8_t>> bufs,
                                                  std::span<prt::RecvMeta> metas) override {
    std::lock_guard lock(mutex);
    // Polls that find nothing are counted too, which lets a test see that the caller went on until
    // the socket was pending.
    ++polls;
    // Pending without keeping the waker: a later wake in these tests must come from the timer of
    // `HoleSocket`, not from here.
    if (incoming.empty()) return std::nullopt;
    const Group g = incoming.front();
    incoming.pop_front();
    // Bytes beyond the caller's first buffer are lost, as with a real UDP receive.
    const std::size_t n = std::min(g.bytes.size(), bufs[0].size());
    std::copy_n(g.bytes.begin(), n, bufs[0].begin());
    metas[0] = prt::RecvMeta{};
    metas[0].len = n;
    metas[0].stride = g.stride;
    // A fixed port that the fixture looks for, to show that the sender's address survives the
    // hold.
    metas[0].addr.port = 4000;
    return prt::IoResult<std::size_t>(1);
  }
  std::size_t max_gso_segments() const override { return 1; }
  std::size_t gro_segments() const override { return 1; }

  // Returns a copy made under the lock, so the test can compare it while the worker still sends.
  std::vector<std::string> sent_texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent) out.emplace_back(s.begin(), s.end());
    return out;
  }

  std::mutex mutex;
  std::deque<Group> incoming;
  std::vector<std::vector<std::uint8_t>> sent;
  int polls = 0;
};

// Fates handed out in order; Deliver at once when the script runs out.
class ScriptedFates final : public FateSource {
 public:
  explicit ScriptedFates(std::vector<DatagramFate> script)
      : script_(script.begin(), script.end()) {}
  bool judges(Direction) override { return true; }
  DatagramFate fate(Direction, std::size_t length) override {
    // Each judgement leaves the length it was asked about, so a test can check how a group was
    // split.
    lengths.push_back(length);
    if (script_.empty()) return DatagramFate::deliver(0, 1);
    const DatagramFate f = script_.front();
    script_.pop_front();
    return f;
  }
  std::vector<std::size_t> lengths;

 private:
  std::deque<DatagramFate> script_;
};

// With no direction judged, `fate` must not be asked at all; a call is recorded as a failure.
class NoFates final : public FateSource {
 public:
  bool judges(Direction) override { return false; }
  DatagramFate fate(Direction, std::size_t) override {
    ADD_FAILURE() << "judged without an impairment";
    // ADD_FAILURE does not stop the function, so it still has to return a fate.
    return DatagramFate::pass();
  }
};

// A waker that counts its wakes.
struct WakeCount {
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
  prt::Context context() {
    // The waker holds a pointer to this object, so the counter must outlive every wake made
    // through it.
    return prt::Context{prt::Waker([this] {
      std::lock_guard lock(mutex);
      ++wakes;
      cv.notify_all();
    })};
  }
  // Waits for a wake since the last one waited for.
  bool wait_for_wake(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate makes a wake that came before the wait count as well, so none is missed
    // between a poll and this call.
    const bool woken = cv.wait_for(lock, limit, [&] { return wakes > 0; });
    // All wakes so far are taken together; several in a row satisfy one wait only.
    wakes = 0;
    return woken;
  }
};

class HoleSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = prt::AsyncRuntime::build().value();
    // One worker is enough to run the timers and the delayed sends beside the test thread.
    ASSERT_TRUE(runtime->start_workers(1, "test-rt").has_value());
  }
  // The runtime is stopped here, while the inner socket it may still be sending through is a live
  // member.
  void TearDown() override { runtime->shutdown(); }

  std::shared_ptr<HoleSocket> socket(std::shared_ptr<FateSource> fates) {
    return std::make_shared<HoleSocket>(inner, 7, std::move(fates), runtime);
  }

  // One receive into a buffer of `size` bytes: the bytes, or none while pending.
  std::optional<std::string> receive(HoleSocket& s, prt::Context& cx, std::size_t size = 2048) {
    std::vector<std::uint8_t> buf(size);
    const std::span<std::uint8_t> bufs[1] = {buf};
    prt::RecvMeta metas[1];
    auto r = s.poll_recv(cx, bufs, metas);
    if (!r) return std::nullopt;
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(**r, 1u);
    // Whatever the group looked like, one datagram comes up per call, so the stride equals the
    // length. For an empty datagram it is 1, which keeps the stride from being zero.
    EXPECT_EQ(metas[0].stride, metas[0].len == 0 ? 1 : metas[0].len);
    EXPECT_EQ(metas[0].addr.port, 4000);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(metas[0].len));
  }

  // The result only refers to the given bytes, so they must live until poll_send has returned.
  static prt::Transmit transmit(std::string_view bytes) {
    return prt::Transmit{
        .destination = prt::SocketAddr{},
        .ecn = {},
        .contents = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
        .segment_size = {},
        .src_ip = {}};
  }

  std::shared_ptr<prt::AsyncRuntime> runtime;
  std::shared_ptr<ScriptedSocket> inner = std::make_shared<ScriptedSocket>();
};

TEST_F(HoleSocketTest, WithoutImpairmentCallsGoStraightThrough) {
  auto s = socket(std::make_shared<NoFates>());
  inner->incoming.push_back({"hello", 5});
  auto cx = prt::Context::noop();
  EXPECT_EQ(receive(*s, cx), "hello");
  // The inner socket is empty now, and its pending result is passed on.
  EXPECT_EQ(receive(*s, cx), std::nullopt);
  auto r = s->poll_send(cx, transmit("out"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3u);
  EXPECT_EQ(inner->sent_texts(), std::vector<std::string>{"out"});
}

TEST_F(HoleSocketTest, SendsAreTracedWithTheSocketId) {
  // Set up before the socket sends, as only lines logged during its lifetime can be counted.
  test_support::LogCapture logs("zarnu_client::voice::sockets=trace");
  auto s = socket(std::make_shared<NoFates>());
  auto cx = prt::Context::noop();
  prt::Transmit t = transmit("abcd");
  t.destination = prt::SocketAddr::parse("192.0.2.1:3478").value();
  (void)s->poll_send(cx, t);
  EXPECT_EQ(logs.count("TRACE zarnu_client::voice::sockets: peer socket send id=7 dead=false "
                       "to=192.0.2.1:3478 len=4"),
            1u);
}

TEST_F(HoleSocketTest, DroppedBatchReturnsNothingAndKeepsPolling) {
  auto fates = std::make_shared<ScriptedFates>(std::vector<DatagramFate>(4, DatagramFate::drop()));
  auto s = socket(fates);
  // Three datagrams of 100, 100 and 50 bytes in one group, then one alone.
  inner->incoming.push_back({std::string(250, 'x'), 100});
  inner->incoming.push_back({"solo", 4});
  auto cx = prt::Context::noop();
  EXPECT_EQ(receive(*s, cx), std::nullopt);
  // Dropping a whole group must not end the poll. Pending may be returned only after the inner
  // socket was itself pending, or nobody would wake the caller for the datagrams still waiting
  // there.
  EXPECT_EQ(inner->polls, 3);  // both groups, then pending
  // Each datagram is judged alone, the short tail with its real length: 250 bytes at a stride of
  // 100 give 100, 100 and 50.
  EXPECT_EQ(fates->lengths, (std::vector<std::size_t>{100, 100, 50, 4}));
}

TEST_F(HoleSocketTest, SegmentsOfABatchComeUpOneByOne) {
  // Stride 3 splits the eight bytes into "aaa", "bbb" and "cc". The fates fall on them in order:
  // one copy, none, two copies. The later receives are served from what was held.
  auto fates = std::make_shared<ScriptedFates>(std::vector<DatagramFate>{
      DatagramFate::deliver(0, 1), DatagramFate::drop(), DatagramFate::deliver(0, 2)});
  auto s = socket(fates);
  inner->incoming.push_back({"aaabbbcc", 3});
  auto cx = prt::Context::noop();
  EXPECT_EQ(receive(*s, cx), "aaa");
  EXPECT_EQ(receive(*s, cx), "cc");
  EXPECT_EQ(receive(*s, cx), "cc");
  EXPECT_EQ(receive(*s, cx), std::nullopt);
}

TEST_F(HoleSocketTest, HeldDatagramIsCutToTheCallersBuffer) {
  // Two copies give two receives of the same datagram with different buffers. The 50-byte one gets
  // the first 50 bytes, and the remaining 70 do not come up later as a datagram.
  auto fates =
      std::make_shared<ScriptedFates>(std::vector<DatagramFate>{DatagramFate::deliver(0, 2)});
  auto s = socket(fates);
  inner->incoming.push_back({std::string(120, 'y'), 120});
  auto cx = prt::Context::noop();
  EXPECT_EQ(receive(*s, cx, 500), std::string(120, 'y'));
  EXPECT_EQ(receive(*s, cx, 50), std::string(50, 'y'));
}

TEST_F(HoleSocketTest, DelayedReceiveWakesAtItsRelease) {
  auto fates = std::make_shared<ScriptedFates>(
      std::vector<DatagramFate>{DatagramFate::deliver(40, 1), DatagramFate::deliver(40, 1)});
  auto s = socket(fates);
  inner->incoming.push_back({"first", 5});
  inner->incoming.push_back({"second", 6});
  WakeCount woke;
  auto cx = woke.context();
  // Taken before the first poll, so the measured time covers the full 40 ms delay however slowly
  // the test runs.
  const auto start = std::chrono::steady_clock::now();
  // This poll judges the datagrams, holds them and arms the timer; nothing is due yet.
  EXPECT_EQ(receive(*s, cx), std::nullopt);
  EXPECT_TRUE(s->debug().find("timer: armed") != std::string::npos) << s->debug();
  // The five seconds only guard against a hang; the delay itself is 40 ms.
  ASSERT_TRUE(woke.wait_for_wake(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  // The same delay keeps the order they came in; the second was held a moment later.
  EXPECT_EQ(receive(*s, cx), "first");
  std::optional<std::string> second;
  // The second datagram may fall due just after the first. Each receive that finds nothing must
  // arm the timer again, otherwise the wait inside the loop runs out.
  for (int i = 0; i < 100 && !second; ++i) {
    second = receive(*s, cx);
    if (!second) {
      ASSERT_TRUE(woke.wait_for_wake(5s));
    }
  }
  EXPECT_EQ(second, "second");
}

TEST_F(HoleSocketTest, DroppedSendIsReportedAsSent) {
  auto s = socket(std::make_shared<ScriptedFates>(std::vector<DatagramFate>{DatagramFate::drop()}));
  auto cx = prt::Context::noop();
  auto r = s->poll_send(cx, transmit("lost"));
  ASSERT_TRUE(r && *r);
  // The full length is returned, so the sender sees a loss no differently from one on a real
  // network.
  EXPECT_EQ(**r, 4u);
  // Gives a copy queued by mistake time to leave through the worker before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(inner->sent_texts().empty());
}

TEST_F(HoleSocketTest, TwoCopiesLeaveBackToBack) {
  auto s = socket(
      std::make_shared<ScriptedFates>(std::vector<DatagramFate>{DatagramFate::deliver(0, 2)}));
  auto cx = prt::Context::noop();
  auto r = s->poll_send(cx, transmit("twice"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 5u);
  // The delayed-send task ends once the outbox is empty.
  const auto done = [&] { return s->debug().find("seq: 1, draining: false") != std::string::npos; };
  // Polls for at least two seconds at most rounds, ending early once the task is done.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(done()) << s->debug();
  EXPECT_EQ(inner->sent_texts(), (std::vector<std::string>{"twice", "twice"}));
}

TEST_F(HoleSocketTest, DelayedSendsKeepOrderUnlessTheirDelaysDiffer) {
  // Release time decides first: 200 ms overtakes 300 and 600. The two sends of 300 ms leave in the
  // order they were made.
  auto s = socket(std::make_shared<ScriptedFates>(
      std::vector<DatagramFate>{DatagramFate::deliver(300, 1), DatagramFate::deliver(300, 1),
                                DatagramFate::deliver(600, 1), DatagramFate::deliver(200, 1)}));
  auto cx = prt::Context::noop();
  for (const char* text : {"a", "b", "late", "early"}) (void)s->poll_send(cx, transmit(text));
  // Holds as long as the four sends take less than the shortest delay, 200 ms.
  EXPECT_TRUE(inner->sent_texts().empty());
  for (int i = 0; i < 2000 && inner->sent_texts().size() < 4; ++i) std::this_thread::sleep_for(2ms);
  // The same delay keeps the order; a shorter one overtakes.
  EXPECT_EQ(inner->sent_texts(), (std::vector<std::string>{"early", "a", "b", "late"}));
}

}  // namespace
}  // namespace zarnu::voice::sockets
