// Real-time scheduling of the calling thread: SCHED_FIFO when the process may use it,
// otherwise rtkit's MakeThreadRealtime on the system bus. A high priority is a lower nice
// value, set directly or by rtkit's MakeThreadHighPriority.

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/audio.hpp"

namespace platform::audio {
namespace {

// Calls one of rtkit's methods for the calling thread with the value given.
template <class Value>
std::expected<void, std::string> call_rtkit(const char* method, Value value) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return std::unexpected(std::string("no system bus"));
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.RealtimeKit1",
                                                     "/org/freedesktop/RealtimeKit1",
                                                     "org.freedesktop.RealtimeKit1", method);
  call << static_cast<quint64>(syscall(SYS_gettid)) << value;
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ErrorMessage)
    return std::unexpected(reply.errorMessage().toStdString());
  return {};
}

std::expected<void, std::string> through_rtkit(int priority) {
  // rtkit refuses threads that could take a whole core: it wants a bounded RLIMIT_RTTIME.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_max == RLIM_INFINITY) {
    limit.rlim_cur = limit.rlim_max = 200000;
    setrlimit(RLIMIT_RTTIME, &limit);
  }
  return call_rtkit("MakeThreadRealtime", static_cast<quint32>(priority));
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

std::expected<void, std::string> make_thread_high_priority(int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice) == 0) return {};
  const std::string direct = std::strerror(errno);
  auto rtkit = call_rtkit("MakeThreadHighPriority", static_cast<qint32>(nice));
  if (rtkit) return {};
  return std::unexpected("nice " + std::to_string(nice) + ": " + direct +
                         "; rtkit: " + rtkit.error());
}

}  // namespace platform::audio
