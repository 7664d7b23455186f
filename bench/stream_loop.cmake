# The capture and encode loop on a private Xvfb beside the plain chain.
if(TARGET zarnu_bench_stream_loop)
  pkg_check_modules(BENCH_LOOP_LIBS REQUIRED IMPORTED_TARGET openh264 x11)
  find_library(BENCH_LOOP_LIBYUV yuv REQUIRED)
  target_link_libraries(zarnu_bench_stream_loop PRIVATE zarnu_stream_encode
                                                        PkgConfig::BENCH_LOOP_LIBS ${BENCH_LOOP_LIBYUV})
endif()
