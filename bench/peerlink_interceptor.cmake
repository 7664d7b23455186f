# The interceptor chains' benchmark links the interceptor library.
if(TARGET zarnu_bench_peerlink_interceptor)
  target_link_libraries(zarnu_bench_peerlink_interceptor PRIVATE peerlink_interceptor)
endif()
