#include <peerlink/runtime/async_runtime.hpp>

#include <system_error>

#include <boost/asio/executor_work_guard.hpp>

namespace peerlink::runtime {

namespace {
thread_local AsyncRuntime* t_current = nullptr;
}

IoResult<std::shared_ptr<AsyncRuntime>> AsyncRuntime::build() {
  try {
    return std::shared_ptr<AsyncRuntime>(new AsyncRuntime());
  } catch (const boost::system::system_error& e) {
    return std::unexpected(IoError::from_error_code(e.code()));
  } catch (const std::exception& e) {
    return std::unexpected(IoError::custom(IoErrorKind::Other, e.what()));
  }
}

AsyncRuntime* AsyncRuntime::current() noexcept {
  return t_current;
}

std::shared_ptr<AsyncRuntime> AsyncRuntime::current_shared() {
  return t_current ? t_current->shared_from_this() : nullptr;
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

AsyncRuntime::Enter::Enter(AsyncRuntime& rt) : previous_(t_current) {
  t_current = &rt;
}
AsyncRuntime::Enter::~Enter() {
  t_current = previous_;
}

void AsyncRuntime::run() {
  Enter enter(*this);
  auto work = boost::asio::make_work_guard(io_);
  while (!is_shut_down()) {
    io_.run();
    if (io_.stopped()) break;
  }
}

IoResult<void> AsyncRuntime::start_workers(std::size_t count, std::string thread_name) {
  std::lock_guard lock(workers_mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([self = shared_from_this(), thread_name] {
        detail::set_thread_name(thread_name);
        self->run();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(IoError::from_errno(e.code().value()));
    }
  }
  return {};
}

void AsyncRuntime::at_shutdown(std::weak_ptr<const void> owner, std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  if (is_shut_down()) return;
  // Hooks of finished owners are pruned whenever the list has doubled since the last time.
  if (hooks_.size() >= 2 * hooks_kept_ + 64) {
    std::erase_if(hooks_, [](const ShutdownHook& h) { return h.owner.expired(); });
    hooks_kept_ = hooks_.size();
  }
  hooks_.push_back({std::move(owner), std::move(hook)});
}

void AsyncRuntime::shutdown() {
  if (shut_down_->exchange(true, std::memory_order_acq_rel)) return;
  io_.stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  bool from_worker = false;
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      from_worker = true;
    } else {
      t.join();
    }
  }
  std::vector<ShutdownHook> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(hooks_);
  }
  // Nothing drives the context now, so the hooks run alone; from a worker's own handler
  // they could reach that handler's task, so they are left out there.
  if (!from_worker)
    for (auto& h : hooks)
      if (!h.owner.expired()) h.hook();
  hooks.clear();
  // Destroys the queued handlers (and the coroutine frames they own) while the
  // services stay usable for objects released later.
  io_.shutdown();
}

}  // namespace peerlink::runtime
