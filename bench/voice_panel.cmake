# The window in a call of 25 beside the same window with no call, drawn headless.
if(TARGET zarnu_bench_voice_panel)
  target_link_libraries(zarnu_bench_voice_panel PRIVATE zarnu_ui_shell zarnu_ui_sidebar
                                                        zarnu_ui_members zarnu_ui_chat
                                                        zarnu_ui_voice zarnu_ui_theme)
endif()
