# The keep-awake request's set() beside a slow backend call.
if(TARGET zarnu_bench_keep_awake)
  target_link_libraries(zarnu_bench_keep_awake PRIVATE zarnu_viewer_awake zarnu_log platform)
endif()
