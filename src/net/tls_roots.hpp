// The root certificates the client trusts, built in at compile time (PEM text).
#pragma once

#include <string_view>

namespace zarnu::net::tls {

// Concatenated PEM certificates; never empty in a built client.
std::string_view builtin_roots();

}  // namespace zarnu::net::tls
