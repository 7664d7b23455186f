# The peer connection's socket without an impairment profile beside the default socket.
if(TARGET zarnu_bench_hole_socket)
  target_link_libraries(zarnu_bench_hole_socket PRIVATE zarnu_voice_sockets)
endif()
