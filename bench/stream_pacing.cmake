# The pacer thread on the steady clock beside the token bucket's schedule.
if(TARGET zarnu_bench_stream_pacing)
  target_link_libraries(zarnu_bench_stream_pacing PRIVATE zarnu_stream_transport)
endif()
