/*
 * Implements the default runtime on Boost.Asio: spawning, timers, intervals, name lookup and
 * running one future to its end. Apart from block_on and the reactor pool, the work goes to the
 * runtime that the calling thread is driving, found through AsyncRuntime::current(), and a call
 * that needs one and finds none is fatal. Timers are turned into absolute deadlines that share one
 * wait helper. block_on is the way in from an ordinary thread: it builds a runtime, waits for the
 * future and shuts the runtime down.
 */
#include <peerlink/runtime/default_runtime.hpp>

#include <exception>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace peerlink::runtime {

namespace asio = boost::asio;

namespace {

AsyncRuntime& ambient(std::string_view what) {
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt)
    detail::fatal(fmt::format("{} must be called from a thread that drives a runtime", what));
  return *rt;
}

// Deadlines are moved up to the next whole millisecond.
Instant round_up_ms(Instant at) {
  // Rounding is upwards so that a wait does not end early: 1.2 ms becomes 2 ms, and exactly 2 ms
  // stays 2 ms.
  const auto ns = at.time_since_epoch();
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(ns);
  return Instant(std::chrono::duration_cast<Clock::duration>(ms));
}

// The value is 30 years of 365 days in seconds, used when the requested deadline does not fit the
// clock.
constexpr Duration FAR_FUTURE = Duration::from_secs(946'080'000);

Instant deadline_after(Instant now, Duration d) {
  if (auto at = checked_add(now, d)) return round_up_ms(*at);
  return round_up_ms(*checked_add(now, FAR_FUTURE));
}

// True once the deadline has come; false when the wait was cancelled. A cancelled wait
// ends without an exception: a select drops a timer on nearly every wake-up.
asio::awaitable<bool> wait_until(std::shared_ptr<AsyncRuntime> rt, Instant deadline) {
  asio::steady_timer timer(rt->io().get_executor(), deadline);
  boost::system::error_code ec;
  // Named: g++ 12 may destroy a temporary of an awaiting expression twice.
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  co_return !ec;
}

// Ends normally whether the deadline came or the wait was cancelled, because the flag is dropped.
asio::awaitable<void> sleep_until(std::shared_ptr<AsyncRuntime> rt, Instant deadline) {
  auto wait = wait_until(std::move(rt), deadline);
  co_await std::move(wait);
}

}  // namespace

Interval::Interval(std::shared_ptr<AsyncRuntime> rt, Instant first, Duration period)
    : runtime_(std::move(rt)), next_(first), period_(period) {}

// Returns the time the tick was due, not the time it was noticed. A due time already past returns
// without waiting.
asio::awaitable<Instant> Interval::tick() {
  const Instant due = next_;
  if (Clock::now() < due) {
    auto wait = wait_until(runtime_, round_up_ms(due));
    const bool reached = co_await std::move(wait);
    // A cancelled wait throws before next_ is advanced, so the same tick is still due on the next
    // call.
    if (!reached)
      throw boost::system::system_error(asio::error::operation_aborted, "interval tick");
  }
  // The next tick counts from the due time, so delays do not add up and missed ticks are delivered
  // one by one. With ticks due at 100, 200 and 300 ms, a caller arriving at 250 gets 100 and 200
  // at once and then waits for 300. On overflow the next tick moves to the end of the clock.
  next_ = checked_add(due, period_).value_or(Instant::max());
  co_return due;
}

namespace defaults {

std::unique_ptr<TaskHandle> DefaultRuntime::spawn(Future future) {
  return detail::spawn_task(ambient("spawn"), std::move(future));
}

std::unique_ptr<TaskHandle> DefaultRuntime::spawn_reactor(std::size_t pool_size, Future future) {
  return ReactorPool::process(pool_size).spawn(std::move(future));
}

// Not a coroutine itself, so the runtime is looked up and the deadline fixed when it is called.
// Time spent before the result is awaited counts towards the duration.
asio::awaitable<void> DefaultRuntime::timer(Duration duration) {
  AsyncRuntime& rt = ambient("timer");
  return sleep_until(rt.shared_from_this(), deadline_after(Clock::now(), duration));
}

// The first tick is due at once. A zero period is refused because next_ would never move forward.
Interval DefaultRuntime::interval(Duration period) {
  if (period.is_zero()) detail::fatal("interval: the period must be greater than zero");
  AsyncRuntime& rt = ambient("interval");
  return Interval(rt.shared_from_this(), Clock::now(), period);
}

asio::awaitable<void> DefaultRuntime::yield_now() {
  // Posting puts the rest of the coroutine behind handlers already queued on its executor.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace {

// Takes the text by value so that it lives in the coroutine frame. A literal address is answered
// without a lookup or a runtime.
asio::awaitable<IoResult<std::vector<SocketAddr>>> resolve(std::string text) {
  if (auto literal = SocketAddr::parse(text)) co_return std::vector<SocketAddr>{*literal};
  std::string host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      // For "[host]:80" the bracket closes at 5, so the host is the 4 characters from 1 and the
      // port starts at 7.
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    // Splits at the last colon: "localhost:80" gives "localhost" and "80".
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Text without a separator leaves both parts empty and is refused here too.
  if (host.empty() || port.empty())
    co_return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "invalid socket address"));
  AsyncRuntime* rt = AsyncRuntime::current();
  if (!rt) detail::fatal("resolve_host polled outside a runtime");
  asio::ip::udp::resolver resolver(rt->io().get_executor());
  // Keeps the runtime alive during the lookup, since the resolver uses its context.
  auto keep = rt->shared_from_this();
  auto [ec, results] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  std::vector<SocketAddr> out;
  for (const auto& entry : results) out.push_back(SocketAddr::from(entry.endpoint()));
  co_return out;
}

}  // namespace

asio::awaitable<IoResult<std::vector<SocketAddr>>> DefaultRuntime::resolve_host(
    std::string_view host) {
  // The view is copied before the coroutine is created, so the caller's text may go away before
  // the result is awaited.
  return resolve(std::string(host));
}

// Blocks the calling thread until the future ends, then passes on its exception. It is refused
// inside a runtime, where it would hold up a thread that is meant to drive work.
void DefaultRuntime::block_on(Future future) {
  if (AsyncRuntime::current())
    detail::fatal("block_on called from a thread that already runs inside a runtime");
  auto built = AsyncRuntime::build();
  if (!built) detail::fatal("building the runtime failed: " + built.error().to_string());
  auto rt = std::move(*built);
  std::promise<std::exception_ptr> done;
  auto finished = done.get_future();
  // The future and the promise are parameters, not captures, so they live in the coroutine frame.
  // Exceptions are caught and handed over as a value, which wakes the waiting thread on failure as
  // well as success.
  auto body = [](Future f, std::promise<std::exception_ptr> p) -> Future {
    std::exception_ptr error;
    try {
      co_await std::move(f);
    } catch (...) {
      error = std::current_exception();
    }
    p.set_value(error);
  };
  auto handle = detail::spawn_task(*rt, body(std::move(future), std::move(done)));
  // hardware_concurrency may return 0, and with no worker the wait below would not end.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  if (auto started = rt->start_workers(workers); !started)
    detail::fatal("building the runtime failed: " + started.error().to_string());
  std::exception_ptr error = finished.get();
  // Shutdown comes before the rethrow, so the workers are joined on both paths.
  rt->shutdown();
  if (error) std::rethrow_exception(error);
}

}  // namespace defaults

}  // namespace peerlink::runtime
