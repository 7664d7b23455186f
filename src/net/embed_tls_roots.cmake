# Writes OUTPUT, a C++ source defining zarnu::net::tls::builtin_roots() over the PEM
# text of INPUT. Run as: cmake -DINPUT=bundle.crt -DOUTPUT=file.cpp -P embed_tls_roots.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "CA bundle ${INPUT} not found (install ca-certificates)")
endif()
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "CA bundle ${INPUT} holds no certificate")
endif()
string(FIND "${pem}" ")zarnu_pem\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "CA bundle ${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include \"net/tls_roots.hpp\"\n\n"
"namespace zarnu::net::tls {\n\n"
"namespace {\n"
"constexpr char PEM[] = R\"zarnu_pem(${pem})zarnu_pem\";\n"
"}  // namespace\n\n"
"std::string_view builtin_roots() { return {PEM, sizeof(PEM) - 1}; }\n\n"
"}  // namespace zarnu::net::tls\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
