# The viewer's playback road beside OpenH264's decode alone and libyuv's conversion.
if(TARGET zarnu_bench_viewer_playback)
  pkg_check_modules(BENCH_VIEWER_OPENH264 REQUIRED IMPORTED_TARGET openh264)
  find_library(BENCH_VIEWER_LIBYUV yuv REQUIRED)
  target_link_libraries(zarnu_bench_viewer_playback PRIVATE zarnu_viewer_app zarnu_viewer_media zarnu_viewer_decode
                        PkgConfig::BENCH_VIEWER_OPENH264 ${BENCH_VIEWER_LIBYUV})
endif()
