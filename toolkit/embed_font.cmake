# Writes OUTPUT, a C++ source defining toolkit::text::detail::icon_font_data() over the
# bytes of FONT, after checking that FONT's SHA-256 is SHA256.
# Run as: cmake -DFONT=lucide.ttf -DOUTPUT=file.cpp -DSHA256=<hex> -P embed_font.cmake
file(SHA256 "${FONT}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${FONT}: SHA-256 is ${actual}, expected ${SHA256}; "
                      "delete it and run tools/install-deps")
endif()
file(READ "${FONT}" bytes HEX)
# 32 bytes a line, each byte a \xHH escape, the lines adjacent string literals.
string(REGEX REPLACE "(................................................................)" "\\1\n"
       bytes "${bytes}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${bytes}")
string(REGEX REPLACE "\n$" "" bytes "${bytes}")
string(REPLACE "\n" "\"\n    \"" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from lucide.ttf; do not edit.\n"
"#include \"text/icon_font_data.hpp\"\n\n"
"namespace toolkit::text::detail {\n\n"
"namespace {\n"
"constexpr char FONT[] =\n    \"${bytes}\";\n"
"}  // namespace\n\n"
"std::string_view icon_font_data() { return {FONT, sizeof(FONT) - 1}; }\n\n"
"}  // namespace toolkit::text::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
