# The voice engine's work in a call of two and a mesh of four, the friends in a child
# process of the same program; the plain network reference seals with libcrypto.
if(TARGET zarnu_bench_voice_mesh_cost)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  target_link_libraries(zarnu_bench_voice_mesh_cost PRIVATE zarnu_voice_engine fmt::fmt
                                                            OpenSSL::Crypto)
endif()
