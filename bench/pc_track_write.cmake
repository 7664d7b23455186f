# A local track's write to its SRTP datagram beside SRTP protect alone, and the track's
# writes as driver messages beside the bare channel.
if(TARGET zarnu_bench_pc_track_write)
  target_link_libraries(zarnu_bench_pc_track_write PRIVATE peerlink_pc)
endif()
