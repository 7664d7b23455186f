# The OpenGL renderer: a real window under a private Xvfb (Mesa's software GL), with the
# renderer chosen by ZARNU_RENDERER, and the fallback where OpenGL cannot be had.
add_executable(toolkit_gl_window ${CMAKE_CURRENT_LIST_DIR}/gl_window.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp)
target_link_libraries(toolkit_gl_window PRIVATE toolkit Qt6::Gui Qt6::OpenGL ${CMAKE_DL_LIBS})
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME toolkit_gl_window
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_gl_window.py
                   $<TARGET_FILE:toolkit_gl_window>)
  set_tests_properties(toolkit_gl_window PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()
