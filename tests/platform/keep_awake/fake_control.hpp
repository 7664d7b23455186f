// The test side of fake_services.py: its recorded calls, how many logind inhibitors are
// still held, and its script. Cases that need the fakes skip unless with_fake_buses.sh runs
// them (ZARNU_KEEP_AWAKE_FAKE=1).
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keep_awake_test {

inline bool fakes_running() {
  const char* flag = std::getenv("ZARNU_KEEP_AWAKE_FAKE");
  return flag != nullptr && std::string(flag) == "1";
}

class FakeControl {
 public:
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const QDBusMessage reply = call("Calls");
    if (!reply.arguments().isEmpty())
      for (const QString& line : reply.arguments().front().toStringList())
        out.push_back(line.toStdString());
    return out;
  }
  unsigned open_inhibitors() {
    const QDBusMessage reply = call("OpenInhibitors");
    return reply.arguments().isEmpty() ? 0u : reply.arguments().front().toUInt();
  }
  // part: "screensaver" or "logind"; mode: "serve", "fail" or "absent".
  void script(const char* part, const char* mode) {
    call("Script", {QString::fromLatin1(part), QString::fromLatin1(mode)});
  }
  void reset() { call("Reset"); }

 private:
  static QDBusMessage call(const char* method, const QList<QVariant>& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall("org.zarnu.test.KeepAwakeFake", "/fake",
                                                          "org.zarnu.test.KeepAwakeFake", method);
    message.setArguments(arguments);
    QDBusMessage reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
        << method << ": " << reply.errorMessage().toStdString();
    return reply;
  }
};

// The fakes, empty and serving, for each case; skipped without them.
class OnFakeBuses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes_running()) GTEST_SKIP() << "needs with_fake_buses.sh";
    static int argc = 1;
    static char name[] = "keep-awake-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) static QCoreApplication app(argc, argv);
    fake.reset();
  }
  FakeControl fake;
};

}  // namespace keep_awake_test
