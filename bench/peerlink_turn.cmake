# The TURN client's relayed sending and reading beside the ChannelData framing.
if(TARGET zarnu_bench_peerlink_turn)
  target_link_libraries(zarnu_bench_peerlink_turn PRIVATE peerlink_turn)
endif()
