# The voice engine's per-second judges for a four-member call.
if(TARGET zarnu_bench_voice_upkeep)
  target_link_libraries(zarnu_bench_voice_upkeep PRIVATE zarnu_voice_upkeep)
endif()
