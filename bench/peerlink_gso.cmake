# The driver's outbound flush with segmentation offload beside the same flush without it.
if(TARGET zarnu_bench_peerlink_gso)
  target_link_libraries(zarnu_bench_peerlink_gso PRIVATE peerlink_pc)
endif()
