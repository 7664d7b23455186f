#include "text_test_app.hpp"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace toolkit::text::testing {

namespace {

QGuiApplication* app = nullptr;

// Static destruction is too late for Qt: its thread storage is gone by then.
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete app;
    app = nullptr;
  }
};

[[maybe_unused]] const ::testing::Environment* const ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace

void ensure_app() {
  if (QGuiApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "toolkit_tests";
  static char* argv[] = {name, nullptr};
  app = new QGuiApplication(argc, argv);
}

void restart_app() {
  delete app;
  app = nullptr;
  ensure_app();
}

}  // namespace toolkit::text::testing
