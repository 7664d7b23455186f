# The viewer's game sound on a private PulseAudio daemon (the tests' null-sink helper), alone
# and beside its picture through the viewer's decode thread and wiring.
if(TARGET zarnu_bench_game_sound)
  target_link_libraries(zarnu_bench_game_sound PRIVATE zarnu_viewer_sound zarnu_viewer_app
                        zarnu_viewer_decode)
  target_include_directories(zarnu_bench_game_sound PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
