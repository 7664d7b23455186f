// The release notes built into the executable: one entry per version, newest first.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::changelog {

struct Entry {
  std::string version;               // the head's first word without leading "v"
  std::string date;                  // "YYYY-MM-DD" as written in the head, or empty
  std::vector<std::string> bullets;  // trimmed, continuation lines joined by one space
  bool operator==(const Entry&) const = default;
};

// The Markdown text embedded at build time (CHANGELOG.md).
std::string_view embedded_text();

// Sections of a changelog text in their order: a "## " line opens an entry; "- " and
// "* " lines are its bullets; lines that start with a space continue the last bullet.
std::vector<Entry> parse(std::string_view text);

// parse(embedded_text()).
std::vector<Entry> entries();

// The entries whose version is greater than `seen`, in their order; all of them when
// `seen` is not a version.
std::vector<Entry> newer_than(std::span<const Entry> entries, std::string_view seen);

}  // namespace zarnu::changelog
