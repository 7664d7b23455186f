# A stream over a capped link in virtual time: the fan-out, the viewer's link and its pacer
# loop, the link's estimator and the simulated network.
if(TARGET zarnu_bench_stream_slowlink)
  target_link_libraries(zarnu_bench_stream_slowlink PRIVATE zarnu_stream_tx zarnu_stream_transport
                                                            zarnu_stream_chain zarnu_netsim)
endif()
