/*
 * Checks how split_links cuts a text into plain and link pieces, and that href and has_links agree
 * with that cut. One table holds the inputs with the expected pieces and link targets. A single
 * test runs each row and also checks rules that hold whatever the row says, such as the pieces
 * joining up to the input. Pieces are views, so the string literals of the table back both the
 * input and the expected values.
 */
#include "links/links.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::links {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace. A failed comparison then shows pieces as L("...") or T("...").
void PrintTo(const Segment& s, std::ostream* os) {
  *os << (s.kind == SegmentKind::Link ? "L(" : "T(") << testing::PrintToString(s.piece) << ")";
}

namespace {

Segment T(std::string_view piece) {
  return {SegmentKind::Text, piece};
}
Segment L(std::string_view piece) {
  return {SegmentKind::Link, piece};
}

struct Case {
  std::string_view name;
  std::string_view input;
  std::vector<Segment> segments;
  std::vector<std::string> hrefs;  // of the link segments, in order
};

const std::vector<Case> CASES = {
    {"empty text", "", {}, {}},
    {"no link", "hello world", {T("hello world")}, {}},
    {"link at the start, bracket pair kept",
     "https://en.wikipedia.org/wiki/Rust_(language)",
     {L("https://en.wikipedia.org/wiki/Rust_(language)")},
     {"https://en.wikipedia.org/wiki/Rust_(language)"}},
    {"full stop after a link starts the next text",
     "see https://example.com/a.",
     {T("see "), L("https://example.com/a"), T(".")},
     {"https://example.com/a"}},
    {"www link in round brackets",
     "docs (www.example.com/x) here",
     {T("docs ("), L("www.example.com/x"), T(") here")},
     {"https://www.example.com/x"}},
    {"two unmatched closing brackets are dropped",
     "(see https://a.com/x))",
     {T("(see "), L("https://a.com/x"), T("))")},
     {"https://a.com/x"}},
    {"square and curly brackets",
     "[https://a.com/[1]] {http://b.org/}",
     {T("["), L("https://a.com/[1]"), T("] {"), L("http://b.org/"), T("}")},
     {"https://a.com/[1]", "http://b.org/"}},
    {"punctuation and brackets trimmed in turn",
     "https://a.com/x)?!;:,.' https://a.com/(y).",
     {L("https://a.com/x"), T(")?!;:,.' "), L("https://a.com/(y)"), T(".")},
     {"https://a.com/x", "https://a.com/(y)"}},
    {"prefix after a letter", "xhttps://a.com", {T("xhttps://a.com")}, {}},
    {"prefix after a digit", "1www.a.com", {T("1www.a.com")}, {}},
    {"prefix after a colon", "url:https://a.com", {T("url:https://a.com")}, {}},
    {"prefix after a non-ASCII letter", "\u00e9www.a.com", {T("\u00e9www.a.com")}, {}},
    {"link in double quotes",
     "\"https://a.com\" ok",
     {T("\""), L("https://a.com"), T("\" ok")},
     {"https://a.com"}},
    {"link in apostrophes", "'www.a.com'", {T("'"), L("www.a.com"), T("'")}, {"https://www.a.com"}},
    {"link in angle brackets",
     "<https://a.com>",
     {T("<"), L("https://a.com"), T(">")},
     {"https://a.com"}},
    {"capital prefixes",
     "HTTPS://A.COM WWW.B.COM Http://c.com",
     {L("HTTPS://A.COM"), T(" "), L("WWW.B.COM"), T(" "), L("Http://c.com")},
     {"HTTPS://A.COM", "https://WWW.B.COM", "Http://c.com"}},
    {"http prefix followed by a space", "http:// x", {T("http:// x")}, {}},
    {"www prefix at the end", "go www.", {T("go www.")}, {}},
    {"https prefix followed by <", "https://<x>", {T("https://<x>")}, {}},
    {"prefix and trimmed punctuation only", "http://.", {T("http://.")}, {}},
    {"bare prefix before a link",
     "www. www.a.com",
     {T("www. "), L("www.a.com")},
     {"https://www.a.com"}},
    {"link ends at a tab", "https://a.com\tb", {L("https://a.com"), T("\tb")}, {"https://a.com"}},
    {"link ends at a line break",
     "https://a.com\r\nb",
     {L("https://a.com"), T("\r\nb")},
     {"https://a.com"}},
    {"link ends at a no-break space",
     "https://a.com\u00a0b",
     {L("https://a.com"), T("\u00a0b")},
     {"https://a.com"}},
    {"link after an ideographic space",
     "a\u3000www.a.com/\u00fc\u3000b",
     {T("a\u3000"), L("www.a.com/\u00fc"), T("\u3000b")},
     {"https://www.a.com/\u00fc"}},
};

TEST(Links, SplitsTextIntoTextAndLinkPieces) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    const auto segments = split_links(c.input);
    EXPECT_EQ(segments, c.segments);

    std::string joined;
    std::vector<std::string> hrefs;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      EXPECT_FALSE(s.piece.empty());
      // A slice of the input, not a copy.
      EXPECT_EQ(s.piece.data(), c.input.data() + joined.size());
      // Two text pieces in a row are not allowed: plain text between links has to come as one
      // piece.
      if (i > 0 && s.kind == SegmentKind::Text) {
        EXPECT_EQ(segments[i - 1].kind, SegmentKind::Link);
      }
      if (s.kind == SegmentKind::Link) hrefs.push_back(href(s.piece));
      // Appended only after the address check above, which needs the length without this piece.
      joined += s.piece;
    }
    EXPECT_EQ(joined, c.input);
    EXPECT_EQ(hrefs, c.hrefs);
    EXPECT_EQ(has_links(c.input), !c.hrefs.empty());
  }
}

}  // namespace
}  // namespace zarnu::links
