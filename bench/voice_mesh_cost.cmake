# The voice engine's work in a mesh of four, the friends in a child process of the same
# program.
if(TARGET zarnu_bench_voice_mesh_cost)
  target_link_libraries(zarnu_bench_voice_mesh_cost PRIVATE zarnu_voice_engine fmt::fmt)
endif()
