# Writes OUTPUT, a C++ source defining zarnu::changelog::embedded_text() over the text of
# INPUT, after checking that its first section is VERSION's.
# Run as: cmake -DINPUT=CHANGELOG.md -DOUTPUT=file.cpp -DVERSION=x.y.z -P embed_changelog.cmake
file(READ "${INPUT}" notes)
string(REGEX MATCH "(^|\n)## [^\n]*" first_head "${notes}")
string(REGEX REPLACE "^\n" "" first_head "${first_head}")
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT first_head MATCHES "^## v*${version_pattern}[ \t\r]")
  message(FATAL_ERROR "${INPUT}: the first section must be the running version ${VERSION}, "
                      "found \"${first_head}\"")
endif()
string(FIND "${notes}" ")zarnu_notes\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from CHANGELOG.md; do not edit.\n"
"#include \"changelog/changelog.hpp\"\n\n"
"namespace zarnu::changelog {\n\n"
"namespace {\n"
"constexpr char NOTES[] = R\"zarnu_notes(${notes})zarnu_notes\";\n"
"}  // namespace\n\n"
"std::string_view embedded_text() { return {NOTES, sizeof(NOTES) - 1}; }\n\n"
"}  // namespace zarnu::changelog\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
