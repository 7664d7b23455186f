# A large "ready" drawn beside an empty one: the main window's layout over the session.
if(TARGET zarnu_bench_ready_large)
  target_link_libraries(zarnu_bench_ready_large PRIVATE zarnu_ui_shell zarnu_ui_theme)
endif()
