# The key hook's per-event cost and the activity scan on a private Xvfb.
if(TARGET zarnu_bench_hotkey)
  pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11 xrandr)
  target_link_libraries(zarnu_bench_hotkey PRIVATE zarnu_hotkey zarnu_activity PkgConfig::BENCH_X11)
endif()
