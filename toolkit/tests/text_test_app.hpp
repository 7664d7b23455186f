#pragma once
// One QGuiApplication for the tests that need Qt's font machinery: created on first use,
// destroyed when the test program tears down.

namespace toolkit::text::testing {

void ensure_app();
void restart_app();  // a new QGuiApplication in place of the one of ensure_app()

}  // namespace toolkit::text::testing
