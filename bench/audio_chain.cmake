# The chain's transforms compared with kissfft, the library they used before.
if(TARGET zarnu_bench_audio_chain)
  pkg_check_modules(BENCH_KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
  target_link_libraries(zarnu_bench_audio_chain PRIVATE PkgConfig::BENCH_KISSFFT)
endif()
