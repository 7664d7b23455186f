# The viewer's first SRTP session: the DTLS-SRTP library.
if(TARGET zarnu_bench_viewer_link_start)
  target_link_libraries(zarnu_bench_viewer_link_start PRIVATE peerlink_dtls)
endif()
