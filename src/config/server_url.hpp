// The server address as the client uses it, from what the user typed.
#pragma once

#include <string>
#include <string_view>

namespace zarnu::config {

// A local development server; also the settings' default "server".
inline constexpr std::string_view DEFAULT_SERVER = "http://localhost:8080";

// Trims white space, removes every "/" at the end, gives DEFAULT_SERVER when nothing is
// left, and keeps an address that begins with "http://" or "https://" (lower case). Any
// other text gets "https://" in front, or "http://" when its host is a loopback one
// (localhost, 127.0.0.0/8, ::1). Never fails.
std::string normalize_server_url(std::string_view typed);

}  // namespace zarnu::config
