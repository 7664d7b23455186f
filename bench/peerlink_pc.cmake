# The peer connection's send path beside SRTP protect alone.
if(TARGET zarnu_bench_peerlink_pc)
  target_link_libraries(zarnu_bench_peerlink_pc PRIVATE peerlink_pc)
endif()
