// Splitting chat text into plain-text and web-link pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarnu::links {

enum class SegmentKind { Text, Link };

// A piece of the split text: a slice of the input, never empty.
struct Segment {
  SegmentKind kind;
  std::string_view piece;

  bool operator==(const Segment&) const = default;
};

// Splits `text` into segments whose pieces, joined in order, are `text`; two text
// segments never follow each other. Empty for an empty text.
std::vector<Segment> split_links(std::string_view text);

// The address to open for the piece of a link segment.
std::string href(std::string_view link);

bool has_links(std::string_view text);

}  // namespace zarnu::links
