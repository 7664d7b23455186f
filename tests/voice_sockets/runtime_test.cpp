/*
 * Checks which runtime the voice sockets get and what its wrapped sockets look like from outside.
 * The environment switch is tried value by value through the runtime's name. Wrapping is done
 * inside a task on a short-lived runtime, with real loopback descriptors, and judged by the
 * returned object, its text form and the captured log lines. One case hands over a descriptor that
 * is no socket, to see both the warning and the failed result.
 */
#include "voice/sockets/buffered_runtime.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <peerlink/runtime/async_runtime.hpp>
#include <peerlink/runtime/task.hpp>

#include "support/log_capture.hpp"
#include "voice/sockets/hole_socket.hpp"

namespace zarnu::voice::sockets {
namespace {

namespace prt = peerlink::runtime;

int bound_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Runs `f` on a thread that drives a runtime, as the peer connection's driver does.
template <class F>
auto on_runtime(F f) {
  auto rt = prt::AsyncRuntime::build().value();
  (void)rt->start_workers(1, "test-rt");
  // Lives on this stack and reaches the task by pointer, which holds because got.get() below waits
  // for the value before the function can return.
  std::promise<decltype(f())> result;
  auto got = result.get_future();
  auto handle =
      prt::detail::spawn_task(*rt, [](F fn, std::promise<decltype(f())>* p) -> prt::Future {
        p->set_value(fn());
        co_return;
      }(std::move(f), &result));
  // The value is taken before the shutdown, so the runtime is not stopped while f may still be
  // running.
  auto value = got.get();
  rt->shutdown();
  return value;
}

TEST(SocketRuntime, SwitchChoosesThePlainRuntime) {
  struct Case {
    const char* value;  // null: unset
    std::string_view name;
  };
  // Only "1", with surrounding blanks ignored, selects the plain runtime. "true" and "11" leave
  // the buffered one in place.
  const std::vector<Case> cases = {
      {nullptr, "custom"}, {"", "custom"}, {"0", "custom"},  {"true", "custom"},
      {"11", "custom"},    {"1", "asio"},  {" 1\t", "asio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv("ZARNU_NO_SOCKET_BUFFERS", c.value, 1);
    else
      ::unsetenv("ZARNU_NO_SOCKET_BUFFERS");
    const auto runtime = sockets::runtime(VOICE_BUFFER_BYTES);
    EXPECT_EQ(runtime->name(), c.name);
    if (c.name == "asio") {
      EXPECT_EQ(runtime->debug(), "DefaultRuntime");
    }
  }
  ::unsetenv("ZARNU_NO_SOCKET_BUFFERS");
}

TEST(SocketRuntime, TextForm) {
  EXPECT_EQ(BufferedRuntime(1'048'576).debug(),
            "BufferedRuntime { inner: DefaultRuntime, bytes: 1048576 }");
  EXPECT_EQ(BufferedRuntime(STREAM_BUFFER_BYTES).name(), "custom");
}

TEST(SocketRuntime, WrapsWithBuffersAndNumbersTheSockets) {
  test_support::LogCapture logs("zarnu_client::voice::sockets=debug");
  auto [a, b] = on_runtime([] {
    BufferedRuntime runtime(VOICE_BUFFER_BYTES);
    auto first = runtime.wrap_udp_socket(prt::OwnedFd(bound_udp_socket())).value();
    auto second = runtime.wrap_udp_socket(prt::OwnedFd(bound_udp_socket())).value();
    return std::pair{first, second};
  });
  auto* ha = dynamic_cast<HoleSocket*>(a.get());
  auto* hb = dynamic_cast<HoleSocket*>(b.get());
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  // Only a lower bound, since sockets wrapped earlier in the same process may have used up
  // numbers. The second must follow the first directly.
  EXPECT_GE(ha->id(), 1u);
  EXPECT_EQ(hb->id(), ha->id() + 1);
  // What the system made of the request is its business; the line says what it reads back.
  EXPECT_EQ(logs.count("DEBUG zarnu_client::voice::sockets: udp socket buffers recv="), 2u);
  EXPECT_EQ(logs.count(" send="), 2u);
  const std::string text = ha->debug();
  // The inner socket's text varies from run to run, so only the head and the tail are compared.
  // The tail shows both queues empty on a fresh socket.
  EXPECT_TRUE(text.starts_with("HoleSocket { inner: UdpSocket { io: ")) << text;
  EXPECT_TRUE(text.ends_with(", id: " + std::to_string(ha->id()) +
                             ", hold: Hold { queue: 0, seq: 0, timer: none }, outbox: Outbox { "
                             "queue: 0, seq: 0, draining: false } }"))
      << text;
  EXPECT_EQ(ha->local_addr().value().port, a->local_addr().value().port);
}

TEST(SocketRuntime, RefusedBuffersAndAFailedWrap) {
  test_support::LogCapture logs("zarnu_client::voice::sockets=debug");
  const auto result = on_runtime([] {
    BufferedRuntime runtime(VOICE_BUFFER_BYTES);
    // Not a socket at all: the buffers cannot be set, and the default wrap fails.
    return runtime.wrap_udp_socket(prt::OwnedFd(::dup(STDERR_FILENO)));
  });
  EXPECT_FALSE(result.has_value());
  // The warning does not end the wrap by itself; the error result comes from the default wrap
  // after it. 88 is Linux's number for this error.
  EXPECT_EQ(logs.count("WARN zarnu_client::voice::sockets: udp socket buffers left as they were "
                       "error=Socket operation on non-socket (os error 88)"),
            1u);
  // The line with the sizes read back belongs to the successful path only.
  EXPECT_EQ(logs.count("udp socket buffers recv="), 0u);
}

}  // namespace
}  // namespace zarnu::voice::sockets
