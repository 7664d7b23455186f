/*
 * Checks the text form of ICE candidates in both directions: lines are parsed into a structure,
 * compared with expected fields or written back, and refused lines are compared by error kind and
 * exact message. The write-back cases separate what survives unchanged from what is normalised.
 * The error cases also fix the order in which the parser makes its checks, since several lines are
 * wrong in more than one way.
 */
#include <peerlink/proto/candidate_text.hpp>

#include <string>

#include <gtest/gtest.h>

namespace peerlink::proto::ice {
namespace {

using Kind = CandidateTextErrorKind;

// Covers a line with a related address and two extensions. The nullopt after the type is the TCP
// type, absent here; the words after rport are paired up as name and value, in their order on the
// line.
TEST(CandidateText, ReadsTheFields) {
  auto c = parse_candidate_text(
      "435653019 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 192.168.1.20 rport 46243 "
      "generation 0 network-cost 10");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (CandidateText{"435653019",
                               1,
                               "udp",
                               1686052607,
                               "203.0.113.7",
                               61000,
                               "srflx",
                               std::nullopt,
                               CandidateRelated{"192.168.1.20", 46243},
                               {{"generation", "0"}, {"network-cost", "10"}}}));
}

TEST(CandidateText, WrittenLinesReadBackTheSame) {
  // These lines are already in the form the writer produces, with single spaces and plain numbers,
  // so text equality is a fair test. The last one ends in an extension name without a value.
  const std::string lines[] = {
      "F 1 udp 2130706431 192.168.1.2 50000 typ host",
      "F 1 udp 16777215 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 61000",
      "1 1 tcp 2124414975 10.0.0.1 9 typ host tcptype passive generation 0",
      // RFC 8839 order: the tcptype after raddr stays an extension.
      "2 1 tcp 1 203.0.113.7 9 typ srflx raddr 10.0.0.1 rport 9 tcptype passive",
      "3 2 udp 5 a1b2.local 5000 typ host ufrag",
  };
  for (const auto& line : lines) {
    auto c = parse_candidate_text(line);
    ASSERT_TRUE(c) << line << ": " << c.error().message;
    EXPECT_EQ(format_candidate_text(*c), line);
  }
  // The loop above has already shown that this line parses. A missing value is kept as an empty
  // string, and the writer adds no trailing space for it.
  auto odd = parse_candidate_text("3 2 udp 5 a1b2.local 5000 typ host ufrag");
  EXPECT_EQ(odd->extensions, (std::vector<CandidateExtension>{{"ufrag", ""}}));
}

TEST(CandidateText, FieldRules) {
  struct Case {
    std::string line;
    std::string written;  // the line written back from what was read
  };
  // Expected changes are limited to normalisation: a leading plus sign is dropped, whatever stands
  // in field 7 is written as typ, and runs of white space become one space. Letter case is kept.
  const Case cases[] = {
      // The transport is kept as written; field 7 is not looked at.
      {"1 1 UDP 100 10.0.0.1 5000 typ host", "1 1 UDP 100 10.0.0.1 5000 typ host"},
      {"1 1 udp 100 10.0.0.1 5000 xyz host", "1 1 udp 100 10.0.0.1 5000 typ host"},
      {"1 +1 udp +100 10.0.0.1 +5000 typ host", "1 1 udp 100 10.0.0.1 5000 typ host"},
      // Runs of Unicode white space separate fields (tab, U+00A0, U+2003, U+3000).
      {"  1\t1 udp\xC2\xA0 100 10.0.0.1\xE2\x80\x83 5000\xE3\x80\x80typ host \r\n",
       "1 1 udp 100 10.0.0.1 5000 typ host"},
      // A related part elsewhere than right after the type is an extension.
      {"1 1 udp 100 10.0.0.1 5000 typ host generation 0 raddr 1.2.3.4 rport 5",
       "1 1 udp 100 10.0.0.1 5000 typ host generation 0 raddr 1.2.3.4 rport 5"},
      {"1 1 tcp 100 10.0.0.1 9 typ host tcptype ACTIVE",
       "1 1 tcp 100 10.0.0.1 9 typ host tcptype ACTIVE"},
  };
  for (const auto& c : cases) {
    auto read = parse_candidate_text(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error().message;
    EXPECT_EQ(format_candidate_text(*read), c.written);
  }
  // The round trip alone cannot tell a TCP type from an extension, as both are written back as the
  // same words, so the field is checked directly.
  EXPECT_EQ(parse_candidate_text("1 1 tcp 100 10.0.0.1 9 typ host tcptype ACTIVE")->tcp_type,
            "ACTIVE");
  // For the same reason this looks at the field itself: raddr after generation must not fill the
  // related address.
  EXPECT_EQ(
      parse_candidate_text("1 1 udp 100 10.0.0.1 5000 typ host generation 0 raddr 1.2.3.4 rport 5")
          ->related,
      std::nullopt);
}

TEST(CandidateText, Errors) {
  struct Case {
    std::string line;
    Kind kind;
    std::string message;
  };
  const std::string invalid = "parse int: invalid digit found in string";
  const std::string too_large = "parse int: number too large to fit in target type";
  // The number in the too-short message is the count of fields found: the line ending at typ has
  // 7. Numeric limits follow the field: port 70000 exceeds 16 bits and priority 4294967296 is one
  // more than 32 bits hold. For component 99999x the overflow comes at the fifth digit, before the
  // x is reached, while 9x9999 fails at its second character. The last line exceeds the length
  // limit through its padding alone.
  const Case cases[] = {
      {"1 1 udp 100 10.0.0.1 5000 typ", Kind::Other, "ErrAttributeTooShortIceCandidate (7)"},
      {"", Kind::Other, "ErrAttributeTooShortIceCandidate (0)"},
      {"1 1 udp 100 10.0.0.1 70000 typ host", Kind::ParseInt, too_large},
      {"1 -1 udp 100 10.0.0.1 5000 typ host", Kind::ParseInt, invalid},
      {"1 + udp 100 10.0.0.1 5000 typ host", Kind::ParseInt, invalid},
      {"1 1 udp 4294967296 10.0.0.1 5000 typ host", Kind::ParseInt, too_large},
      {"1 1 udp 1x 10.0.0.1 5000 typ host", Kind::ParseInt, invalid},
      // The first bad character or overflow, left to right, decides.
      {"1 99999x udp 1 10.0.0.1 5000 typ host", Kind::ParseInt, too_large},
      {"1 9x9999 udp 1 10.0.0.1 5000 typ host", Kind::ParseInt, invalid},
      // Numbers are read in the order component, priority, port.
      {"1 1 udp x 10.0.0.1 99999 typ host", Kind::ParseInt, invalid},
      {"1 1 udp 1 10.0.0.1 99999 typ foo", Kind::ParseInt, too_large},
      {"1 1 udp 100 10.0.0.1 5000 typ srflx raddr 10.0.0.2", Kind::Other,
       "ErrParseRelatedAddr: incorrect length"},
      {"1 1 udp 100 10.0.0.1 5000 typ host tcptype", Kind::Other, "ErrParseType: incorrect length"},
      // Length checks come before the type check.
      {"1 1 udp 100 10.0.0.1 5000 typ foo tcptype", Kind::Other, "ErrParseType: incorrect length"},
      {"1 1 udp 100 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport x", Kind::ParseInt, invalid},
      {"1 1 udp 100 10.0.0.1 5000 typ foo", Kind::Other, "ErrUnknownCandidateType (foo)"},
      {"1 1 udp 100 10.0.0.1 5000 typ Host", Kind::Other, "ErrUnknownCandidateType (Host)"},
      {"1 1 udp 100 10.0.0.1 5000 typ host " + std::string(MAX_CANDIDATE_TEXT, 'x'), Kind::Other,
       "candidate line longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto read = parse_candidate_text(c.line);
    ASSERT_FALSE(read) << c.line;
    // Kind and text are compared together, so rewording a message in the parser breaks this test.
    EXPECT_EQ(read.error(), (CandidateTextError{c.kind, c.message})) << c.line;
  }
}

// A reflexive candidate is accepted without its related address; the field is simply empty.
TEST(CandidateText, SrflxWithoutRelatedPart) {
  auto c = parse_candidate_text("1 1 udp 100 10.0.0.1 5000 typ srflx");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->related, std::nullopt);
  EXPECT_TRUE(c->extensions.empty());
}

}  // namespace
}  // namespace peerlink::proto::ice
