# The icon font lucide.ttf (npm package lucide-static 0.543.0, fetched and checked by
# tools/install-deps), embedded into the `toolkit` library. Include after add_library.
set(ZARNU_ICON_FONT_SHA256 de2e10e5fd24c834d651b5318fec56b96f9a252a87dbf10eeb6decfd629ca9ec)
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(zarnu_font_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(zarnu_font_cache "$ENV{HOME}/.cache")
endif()
set(ZARNU_ICON_FONT "${zarnu_font_cache}/zarnu/lucide-0.543.0/lucide.ttf"
    CACHE FILEPATH "The lucide icon font to embed (tools/install-deps fetches it)")
if(NOT EXISTS "${ZARNU_ICON_FONT}")
  message(FATAL_ERROR "The icon font ${ZARNU_ICON_FONT} is missing: run tools/install-deps "
                      "(or point ZARNU_ICON_FONT at lucide.ttf of lucide-static 0.543.0)")
endif()

set(ICON_FONT_CPP ${CMAKE_CURRENT_BINARY_DIR}/icon_font_data.cpp)
add_custom_command(
  OUTPUT ${ICON_FONT_CPP}
  COMMAND ${CMAKE_COMMAND} -DFONT=${ZARNU_ICON_FONT} -DOUTPUT=${ICON_FONT_CPP}
          -DSHA256=${ZARNU_ICON_FONT_SHA256} -P ${CMAKE_CURRENT_LIST_DIR}/embed_font.cmake
  DEPENDS ${ZARNU_ICON_FONT} ${CMAKE_CURRENT_LIST_DIR}/embed_font.cmake
  COMMENT "Embedding the icon font"
  VERBATIM)
target_sources(toolkit PRIVATE ${ICON_FONT_CPP})
