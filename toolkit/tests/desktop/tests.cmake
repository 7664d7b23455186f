# A real window under Xvfb with openbox: window operations, presenting, the icon, the
# clipboard, double clicks and file drags, driven by xdotool, xclip and an XDND source of the
# test's own; and the program without a display. One X session per case group; skipped (77)
# when a tool is missing.
add_executable(toolkit_desktop_app ${CMAKE_CURRENT_LIST_DIR}/desktop_app.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan_suppressions.cpp)
target_link_libraries(toolkit_desktop_app PRIVATE toolkit Qt6::Gui)
foreach(case window clipboard drop menu present no_display)
  add_test(NAME toolkit_desktop_${case}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_desktop.py
                   $<TARGET_FILE:toolkit_desktop_app> ${case})
  set_tests_properties(toolkit_desktop_${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
endforeach()
# Typing into a composer: xdotool, a dead key through Qt's compose input method, and
# input-method events.
add_executable(toolkit_composer_app ${CMAKE_CURRENT_LIST_DIR}/composer_app.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan_suppressions.cpp)
target_link_libraries(toolkit_composer_app PRIVATE toolkit Qt6::Gui)
add_test(NAME toolkit_desktop_typing
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_desktop.py
                 $<TARGET_FILE:toolkit_composer_app> typing)
set_tests_properties(toolkit_desktop_typing PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
