// Real-time scheduling of the calling thread: SCHED_FIFO when the process may use it,
// otherwise rtkit's MakeThreadRealtime on the system bus.

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cstring>

#include "platform/audio.hpp"

namespace platform::audio {
namespace {

std::expected<void, std::string> through_rtkit(int priority) {
  // rtkit refuses threads that could take a whole core: it wants a bounded RLIMIT_RTTIME.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_max == RLIM_INFINITY) {
    limit.rlim_cur = limit.rlim_max = 200000;
    setrlimit(RLIMIT_RTTIME, &limit);
  }
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return std::unexpected(std::string("no system bus"));
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
      "org.freedesktop.RealtimeKit1", "MakeThreadRealtime");
  call << static_cast<quint64>(syscall(SYS_gettid)) << static_cast<quint32>(priority);
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return std::unexpected(reply.errorMessage().toStdString());
  return {};
}

}  // namespace

std::expected<void, std::string> make_thread_realtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return {};
  const std::string fifo = std::strerror(errno);
  auto rtkit = through_rtkit(priority);
  if (rtkit) return {};
  return std::unexpected("SCHED_FIFO: " + fifo + "; rtkit: " + rtkit.error());
}

}  // namespace platform::audio
