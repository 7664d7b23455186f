# Join to first audio: two voice engines beside two aiortc peer connections
# (voice_join_aiortc.py, run with the system's Python, which has python3-aiortc).
if(TARGET zarnu_bench_voice_join_aiortc)
  target_link_libraries(zarnu_bench_voice_join_aiortc PRIVATE zarnu_voice_engine)
  target_compile_definitions(zarnu_bench_voice_join_aiortc PRIVATE
    VOICE_JOIN_AIORTC_PY="${CMAKE_CURRENT_SOURCE_DIR}/voice_join_aiortc.py")
endif()
