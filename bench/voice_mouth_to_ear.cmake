# Mouth to ear through two voice engines on scripted devices, quiet, while live (the
# stream's encode loop) and beside a CPU hog.
if(TARGET zarnu_bench_voice_mouth_to_ear)
  target_link_libraries(zarnu_bench_voice_mouth_to_ear PRIVATE zarnu_voice_engine
                                                               zarnu_stream_pipeline)
endif()
