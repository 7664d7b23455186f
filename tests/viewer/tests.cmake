# The viewer's video renderer: its CPU path on Qt's offscreen platform, its OpenGL path
# against a private Xvfb (skipped without one).
if(ZARNU_TESTS AND TARGET zarnu_shell AND TARGET toolkit)
  add_executable(zarnu_viewer_tests ${CMAKE_SOURCE_DIR}/tests/viewer/video_renderer_test.cpp
                                    ${CMAKE_SOURCE_DIR}/toolkit/tests/lsan_suppressions.cpp)
  target_link_libraries(zarnu_viewer_tests PRIVATE zarnu_shell GTest::gtest GTest::gtest_main)
  gtest_discover_tests(zarnu_viewer_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

  add_executable(zarnu_viewer_gl_tests ${CMAKE_SOURCE_DIR}/tests/viewer/video_renderer_gl_test.cpp
                                       ${CMAKE_SOURCE_DIR}/toolkit/tests/gl/lsan_suppressions.cpp)
  target_link_libraries(zarnu_viewer_gl_tests PRIVATE zarnu_shell GTest::gtest GTest::gtest_main
                                                      ${CMAKE_DL_LIBS})
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME viewer.video_renderer_gl
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/toolkit/tests/gl/run_xvfb.py
                     $<TARGET_FILE:zarnu_viewer_gl_tests>)
    set_tests_properties(viewer.video_renderer_gl PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
  endif()
endif()
