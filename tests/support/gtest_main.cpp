// The test programs' main: GoogleTest's, except that a run in which every test skipped ends
// with 77, which CTest reports as skipped. One CTest entry runs a whole suite, so a suite
// with one skipped test among passing ones still passes.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count())
    return 77;
  return status;
}
