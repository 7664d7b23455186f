# Echo quality beside speexdsp's canceller and webrtc-audio-processing's AEC (the latter a
# dependency of this benchmark alone); FFTW for the room's convolution.
if(TARGET zarnu_bench_echo_quality)
  pkg_check_modules(BENCH_WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
  pkg_check_modules(BENCH_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  pkg_check_modules(BENCH_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
  target_link_libraries(zarnu_bench_echo_quality PRIVATE PkgConfig::BENCH_WEBRTC_APM
                        PkgConfig::BENCH_SPEEXDSP PkgConfig::BENCH_FFTW3F)
endif()
