# zarnu_view_tests(<name> [LIBS <target>...]): tests/<name>/*_test.cpp as the test program
# zarnu_<name>_tests, drawn headless on Qt's offscreen platform.
function(zarnu_view_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT ZARNU_TESTS OR NOT tests)
    return()
  endif()
  add_executable(zarnu_${name}_tests ${tests} ${PROJECT_SOURCE_DIR}/toolkit/tests/lsan_suppressions.cpp)
  target_include_directories(zarnu_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zarnu_${name}_tests PRIVATE zarnu_${name} ${T_LIBS})
  zarnu_test_program(zarnu_${name}_tests ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endfunction()
