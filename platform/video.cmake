# Hardware video encoding: the render nodes and VA-API through libavcodec's h264_vaapi,
# behind platform/video.hpp, and the scripted transform of the tests
# (platform/fake_video.hpp). A library of its own, so that only the encoders link libavcodec.
pkg_check_modules(VIDEO_ENCODE REQUIRED IMPORTED_TARGET libva libva-drm libavcodec libavutil)
file(GLOB VIDEO_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/video/*.cpp
                                          ${CMAKE_CURRENT_SOURCE_DIR}/src/video/*.cpp)
add_library(platform_video STATIC ${VIDEO_SOURCES})
target_include_directories(platform_video PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(platform_video PRIVATE PkgConfig::VIDEO_ENCODE fmt::fmt)
