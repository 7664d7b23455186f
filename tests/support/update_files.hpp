// Files of the self-update tests: whole-file reads and writes, SHA-256 in hex, and files
// put on the test server under /dl/.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/fake_server.hpp"

namespace zarnu::update_files {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path& path, std::string_view bytes,
                      std::filesystem::perms mode = std::filesystem::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, mode);
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += DIGITS[out[i] >> 4];
    hex += DIGITS[out[i] & 0xF];
  }
  return hex;
}

// Serves `bytes` as GET /dl/<name>.
inline void put_dl(net::testing::FakeServer& server, std::string_view name,
                   std::string_view bytes) {
  const auto reply = server.api().send(net::api::Request{
      .method = net::api::Method::Put,
      .target = "/_test/dl/" + std::string(name),
      .body = {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
      .has_body = true,
      .content_type = "application/octet-stream"});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
}

}  // namespace zarnu::update_files
