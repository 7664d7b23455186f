# A flood of strangers' streams beside none: the main window's update and view.
if(TARGET zarnu_bench_stream_flood)
  target_link_libraries(zarnu_bench_stream_flood PRIVATE zarnu_app zarnu_config platform)
endif()
