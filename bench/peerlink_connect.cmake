# Connect time of two peer connections (the library's defaults, the voice engine's
# recipe) beside two aiortc connections (peerlink_connect.py, run with the system's
# Python, which has python3-aiortc), and ours offering to aiortc.
if(TARGET zarnu_bench_peerlink_connect)
  target_link_libraries(zarnu_bench_peerlink_connect PRIVATE peerlink_pc zarnu_voice_engine
                                                             zarnu_rtc_setup zarnu_voice_sockets)
  target_include_directories(zarnu_bench_peerlink_connect PRIVATE
                             ${CMAKE_SOURCE_DIR}/peerlink-ice/tests)
  target_compile_definitions(zarnu_bench_peerlink_connect PRIVATE
    PEERLINK_CONNECT_PY="${CMAKE_CURRENT_SOURCE_DIR}/peerlink_connect.py")
endif()
