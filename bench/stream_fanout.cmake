# The send pipeline with viewer links beside the pipeline alone.
if(TARGET zarnu_bench_stream_fanout)
  target_link_libraries(zarnu_bench_stream_fanout PRIVATE zarnu_stream_pipeline
                                                          zarnu_stream_transport)
endif()
