# Mouth to ear through two voice engines on scripted devices.
if(TARGET zarnu_bench_voice_mouth_to_ear)
  target_link_libraries(zarnu_bench_voice_mouth_to_ear PRIVATE zarnu_voice_engine)
endif()
