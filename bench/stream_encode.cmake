# The CPU encoder beside OpenH264 alone.
if(TARGET zarnu_bench_stream_encode)
  pkg_check_modules(BENCH_OPENH264 REQUIRED IMPORTED_TARGET openh264)
  find_library(BENCH_LIBYUV yuv REQUIRED)
  target_link_libraries(zarnu_bench_stream_encode PRIVATE zarnu_stream_encode
                                                          PkgConfig::BENCH_OPENH264 ${BENCH_LIBYUV})
endif()
