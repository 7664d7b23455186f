# Test programs: GoogleTest through CTest, one CTest entry per test suite.
enable_testing()
find_package(GTest REQUIRED)

# GoogleTest's main that reports a run of only skipped tests as skipped.
add_library(zarnu_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
target_link_libraries(zarnu_gtest_main PUBLIC GTest::gtest)

# zarnu_test_program(<target> [ENVIRONMENT <var=value>...]): links the GoogleTest program
# <target> with its main and registers one CTest entry per test suite, named after the suite
# and listed after each build. A process per suite rather than per test: starting a
# sanitized test program costs more than most of its tests. Position-dependent, because the
# relocations of a position-independent one take a third of that start.
function(zarnu_test_program target)
  cmake_parse_arguments(P "" "" "ENVIRONMENT" ${ARGN})
  target_link_libraries(${target} PRIVATE zarnu_gtest_main GTest::gtest GTest::gmock)
  target_link_options(${target} PRIVATE -no-pie)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUT=${list_file}"
            -P ${PROJECT_SOURCE_DIR}/cmake/list_suites.cmake
    BYPRODUCTS ${list_file} VERBATIM)
  set(environment "ZARNU_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${P_ENVIRONMENT})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  string(CONCAT content
    "if(EXISTS \"${list_file}\")\n"
    "  include(\"${list_file}\")\n"
    "  foreach(suite IN LISTS ZARNU_SUITES)\n"
    "    add_test(\"\${suite}\" \"$<TARGET_FILE:${target}>\" \"--gtest_filter=\${suite}.*\")\n"
    "    set_tests_properties(\"\${suite}\" PROPERTIES SKIP_RETURN_CODE 77\n"
    "      WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"\n"
    "      ENVIRONMENT \"${environment}\")\n"
    "  endforeach()\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
