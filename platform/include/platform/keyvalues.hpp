// Valve's KeyValues text files (Steam's .vdf and .acf), read with bounds: the file, the
// nesting depth and each token are limited, and anything outside them is malformed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::keyvalues {

inline constexpr std::size_t MAX_FILE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t MAX_DEPTH = 32;
inline constexpr std::size_t MAX_TOKEN_BYTES = 4 * 1024;

struct Node {
  std::string key;
  std::string value;  // a text value; empty for a block
  bool block = false;
  std::vector<Node> children;

  // The first child named `key` (ASCII letters compared without regard to case).
  const Node* find(std::string_view key) const;
  // The child reached through `path` in turn; null when one is missing.
  const Node* find_path(std::initializer_list<std::string_view> path) const;
};

// The top-level pairs as the children of an unnamed block.
std::expected<Node, std::string> parse(std::string_view text);
// The file, refused above MAX_FILE_BYTES.
std::expected<Node, std::string> read_file(const std::filesystem::path& path);

}  // namespace platform::keyvalues
