// Keep-awake over D-Bus: the screen saver's Inhibit on the session bus for the display,
// logind's Inhibit on the system bus for sleep.

#include <fcntl.h>
#include <unistd.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <string>

#include "platform/keep_awake.hpp"

namespace platform::keep_awake {
namespace {

// In milliseconds, for each call separately: hold() can make three in a row (UnInhibit for an old
// cookie, then two Inhibits), so unresponsive services can keep its caller waiting about three
// seconds.
constexpr int CALL_TIMEOUT_MS = 1000;
constexpr auto APPLICATION = "Zarnu";

std::string error_text(const QDBusMessage& reply) {
  return (reply.errorName() + ": " + reply.errorMessage()).toStdString();
}

// A blocking call; the reply, or the error text of a failed call.
std::expected<QDBusMessage, std::string> call(QDBusConnection bus, const char* bus_name,
                                              QDBusMessage message) {
  // QDBusConnection hands back an object even when connecting failed, so the missing bus is caught
  // here and named in the error.
  if (!bus.isConnected()) return std::unexpected(std::string("no ") + bus_name + " bus");
  QDBusMessage reply = bus.call(message, QDBus::Block, CALL_TIMEOUT_MS);
  if (reply.type() == QDBusMessage::ErrorMessage) return std::unexpected(error_text(reply));
  return reply;
}

// Owns two independent inhibits, a screen saver cookie and a logind descriptor; either can be held
// without the other, and both end with the object at the latest.
class DbusBackend final : public Backend {
 public:
  ~DbusBackend() override { release(); }

  HoldResult hold(std::string_view reason) override {
    // Without this, a second hold() would overwrite the old cookie and descriptor, and nothing
    // here could end those inhibits any more.
    release();
    const QString why = QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size()));
    HoldResult result;
    // A failure here only fills display_error; the sleep inhibit is still tried, so the result can
    // carry no error, one or both.
    if (auto cookie = inhibit_screen_saver(why))
      cookie_ = *cookie;
    else
      result.display_error = cookie.error();
    if (auto fd = inhibit_sleep(why))
      fd_ = *fd;
    else
      result.sleep_error = fd.error();
    return result;
  }

  void release() override {
    if (cookie_) {
      QDBusMessage message = QDBusMessage::createMethodCall(
          "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "UnInhibit");
      message << *cookie_;
      // The answer does not change what follows: the cookie is spent either way.
      (void)call(QDBusConnection::sessionBus(), "session", message);
      cookie_.reset();
    }
    if (fd_ >= 0) {
      ::close(fd_);
      // Back to -1 so that a repeated release(), such as the destructor's, does not close a number
      // the process has since reused.
      fd_ = -1;
    }
  }

 private:
  static std::expected<quint32, std::string> inhibit_screen_saver(const QString& why) {
    QDBusMessage message = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver",
                                                          "/org/freedesktop/ScreenSaver",
                                                          "org.freedesktop.ScreenSaver", "Inhibit");
    message << QString::fromLatin1(APPLICATION) << why;
    auto reply = call(QDBusConnection::sessionBus(), "session", message);
    if (!reply) return std::unexpected(reply.error());
    const QList<QVariant> arguments = reply->arguments();
    // The type is checked first because toUInt() gives 0 for a value it cannot convert, which
    // would pass for a cookie.
    if (arguments.size() != 1 || arguments.front().metaType().id() != QMetaType::UInt)
      return std::unexpected(std::string("Inhibit: the reply holds no cookie"));
    return arguments.front().toUInt();
  }

  static std::expected<int, std::string> inhibit_sleep(const QString& why) {
    QDBusMessage message =
        QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    // In logind's order: what, who, why, mode. The colon joins two locks, idle and sleep, under
    // one descriptor.
    message << QStringLiteral("idle:sleep") << QString::fromLatin1(APPLICATION) << why
            << QStringLiteral("block");
    auto reply = call(QDBusConnection::systemBus(), "system", message);
    if (!reply) return std::unexpected(reply.error());
    const QList<QVariant> arguments = reply->arguments();
    if (arguments.size() != 1 || !arguments.front().canConvert<QDBusUnixFileDescriptor>())
      return std::unexpected(std::string("Inhibit: the reply holds no descriptor"));
    // Closes its descriptor once the last copy is gone, which happens when this function returns;
    // hence the duplicate below.
    const auto received = arguments.front().value<QDBusUnixFileDescriptor>();
    if (!received.isValid())
      return std::unexpected(std::string("Inhibit: the reply holds no descriptor"));
    // A copy of our own that no child process inherits: the inhibit lasts until it closes.
    const int fd = ::fcntl(received.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("dup: ") + std::strerror(errno));
    return fd;
  }

  std::optional<quint32> cookie_;
  // -1 means none held; 0 is a valid descriptor, so release() tests for >= 0.
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Backend> system() {
  return std::make_unique<DbusBackend>();
}

}  // namespace platform::keep_awake
