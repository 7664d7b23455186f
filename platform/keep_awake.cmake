# Keep-awake: the screen saver's and logind's inhibits over QtDBus behind
# platform/keep_awake.hpp. Its tests run against fakes of both on private buses.
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(platform PRIVATE Qt6::DBus)

if(ZARNU_TESTS)
  add_executable(platform_keep_awake_tests
                 ${CMAKE_SOURCE_DIR}/tests/platform/keep_awake/backend_test.cpp
                 ${CMAKE_SOURCE_DIR}/tests/platform/keep_awake/lsan_suppressions.cpp)
  target_link_libraries(platform_keep_awake_tests PRIVATE platform Qt6::DBus zarnu_gtest_main
                                                          GTest::gtest)
  add_test(NAME platform.keep_awake
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/platform/keep_awake/with_fake_buses.sh
                   $<TARGET_FILE:platform_keep_awake_tests>)
  set_tests_properties(platform.keep_awake PROPERTIES TIMEOUT 120)
endif()
