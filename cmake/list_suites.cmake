# Run after each build of a test program: writes the names of its test suites, as the
# CMake list ZARNU_SUITES, to OUT. Arguments: PROGRAM, OUT.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite/0.  # TypeParam = ...": a suite; indented lines are its tests.
  if(line MATCHES "^([^ ]+)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(WRITE "${OUT}.part" "set(ZARNU_SUITES \"${suites}\")\n")
file(RENAME "${OUT}.part" "${OUT}")
