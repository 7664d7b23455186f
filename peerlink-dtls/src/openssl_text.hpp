// OpenSSL's queued error as one text, for error details.
#pragma once

#include <string>

#include <openssl/err.h>

namespace peerlink::dtls {

// The first queued error's text (or "unknown"), then clears the queue.
inline std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace peerlink::dtls
