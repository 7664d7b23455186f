/*
 * Pins how typed text becomes a server address. White space is cut from both ends first, then
 * trailing slashes, and a scheme is put in front where none is recognised: http for loopback
 * hosts, https for the rest. Input with nothing left after trimming gives DEFAULT_SERVER. The
 * checks are tables of typed and expected text, and a failing row prints what was typed.
 */
#include "config/server_url.hpp"

#include <gtest/gtest.h>

#include <string>

using zarnu::config::DEFAULT_SERVER;
using zarnu::config::normalize_server_url;

TEST(NormalizeServerUrl, TrimsSlashesAndAddsScheme) {
  struct Case {
    std::string typed, expected;
  };
  const std::string def(DEFAULT_SERVER);
  // Trimming is a single pass, white space and then slashes. "chat.example.com/ /" loses its last
  // slash, and the space this uncovers stays.
  const Case cases[] = {
      {"  chat.example.com//  ", "https://chat.example.com"},
      {"https://chat.example.com/", "https://chat.example.com"},
      {"http://chat.example.com:8080", "http://chat.example.com:8080"},
      {"\t\u00a0chat.example.com\u2003\n", "https://chat.example.com"},  // Unicode white space
      {"chat.example.com/ /", "https://chat.example.com/ "},
      {"chat.example.com/path", "https://chat.example.com/path"},
      // Only lower-case http:// and https:// count as a scheme.
      {"HTTPS://Chat.Example.com", "https://HTTPS://Chat.Example.com"},
      {"ftp://localhost", "https://ftp://localhost"},
      {"", def},
      {"   ", def},
      {"///", def},
      {" \t///\n", def},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.typed), c.expected) << c.typed;
}

TEST(NormalizeServerUrl, LoopbackHostsGetHttp) {
  struct Case {
    std::string typed, expected;
  };
  const Case cases[] = {
      {"localhost", "http://localhost"},
      {"LocalHost:8080/", "http://LocalHost:8080"},
      {"127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"127.255.10.2/api", "http://127.255.10.2/api"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"::1", "http://::1"},
      {"user@localhost:8080", "http://user@localhost:8080"},
      {"localhost?x", "http://localhost?x"},
      // Not loopback.
      {"128.0.0.1", "https://128.0.0.1"},
      {"127.0.0.1.example.com", "https://127.0.0.1.example.com"},
      {"localhost.example.com", "https://localhost.example.com"},
      {"mylocalhost", "https://mylocalhost"},
      {"[::2]:8080", "https://[::2]:8080"},
      {"localhost@chat.example.com", "https://localhost@chat.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.typed), c.expected) << c.typed;
}

// The default has to pass through unchanged, or normalizing an address a second time could alter
// it.
TEST(NormalizeServerUrl, DefaultIsKeptAsItIs) {
  EXPECT_EQ(normalize_server_url(DEFAULT_SERVER), DEFAULT_SERVER);
}
