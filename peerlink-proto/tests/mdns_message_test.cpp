/*
 * Pins the mDNS wire format from both directions. The builders are compared with spelled-out hex,
 * and their output as well as handmade bytes goes through Message::parse. Tests of refused input
 * pass their bytes to error_of, which reduces a failed parse to its error kind. Apart from the
 * constant NAME the tests share nothing, so their order does not matter. Offsets in the hex count
 * from the start of the message: the first name follows the 12-byte header, so a pointer to it
 * reads c0 0c.
 */
#include <peerlink/proto/mdns.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace peerlink::proto::mdns {
namespace {

using test::hex;

const std::string NAME = "3f2a9c1e-7b4d-4e2f-9a6b-0c1d2e3f4a5b.local";

// EXPECT_FALSE does not stop the function, so a parse that succeeds still needs a return value
// here. Truncated is just a filler for that case; the test has already failed by then, even if the
// caller was hoping for Truncated.
MdnsErrorKind error_of(const std::vector<std::uint8_t>& bytes) {
  auto m = Message::parse(bytes);
  EXPECT_FALSE(m);
  return m ? MdnsErrorKind::Truncated : m.error().kind;
}

// The header's question count is 2 by default: type 1 (A) first, then type 0x1c (AAAA). With
// unicast_response the top bit of the class field is set, so class 00 01 becomes 80 01.
TEST(MdnsMessage, QueryBytes) {
  EXPECT_EQ(build_query("ab.local").value(), hex(R"(
    00 00 00 00 00 02 00 00 00 00 00 00
    02 61 62 05 6c 6f 63 61 6c 00 00 01 00 01
    02 61 62 05 6c 6f 63 61 6c 00 00 1c 00 01)"));
  EXPECT_EQ(build_query("ab.local", {.a = true, .aaaa = false, .unicast_response = true}).value(),
            hex("00 00 00 00 00 01 00 00 00 00 00 00 02 61 62 05 6c 6f 63 61 6c 00 00 01 80 01"));
}

// The flags 84 00 mark an authoritative response and the single record is counted in the answer
// field. Class 80 01 is IN with the cache-flush bit, 00 00 00 78 is a TTL of 120 seconds, and c0
// a8 01 14 is 192.168.1.20.
TEST(MdnsMessage, AnswerBytes) {
  const IpAddress address = IpAddress::v4({192, 168, 1, 20});
  EXPECT_EQ(build_answer("ab.local", {&address, 1}).value(), hex(R"(
    00 00 84 00 00 00 00 01 00 00 00 00
    02 61 62 05 6c 6f 63 61 6c 00 00 01 80 01 00 00 00 78 00 04 c0 a8 01 14)"));
}

TEST(MdnsMessage, QueryAndAnswerRoundTrip) {
  const auto query = Message::parse(build_query(NAME).value());
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_FALSE(query->is_response());
  ASSERT_EQ(query->questions.size(), 2u);
  EXPECT_EQ(query->questions[1], (Question{NAME, type::AAAA, CLASS_IN, false}));
  EXPECT_TRUE(address_answers(*query).empty());
  // The name is asked for in upper case although the query holds it in lower case, so asked_for
  // has to compare without regard to case.
  const auto asked = asked_for(*query, "3F2A9C1E-7B4D-4E2F-9A6B-0C1D2E3F4A5B.LOCAL");
  EXPECT_TRUE(asked.v4 && asked.v6);
  EXPECT_FALSE(asked_for(*query, "other.local").any());
  EXPECT_EQ(query->encode().value(), build_query(NAME).value());

  const IpAddress addresses[] = {
      IpAddress::v4({10, 0, 0, 5}),
      IpAddress::from_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  const auto answer = Message::parse(build_answer(NAME, addresses).value());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_response());
  // An answer carries no questions, so nothing is asked for even though the name matches.
  EXPECT_FALSE(asked_for(*answer, NAME).any());
  EXPECT_TRUE(answer->answers[0].cache_flush);
  // The addresses must come back in the order they were given to build_answer, one entry per
  // record.
  EXPECT_EQ(address_answers(*answer),
            (std::vector<AddressAnswer>{{NAME, addresses[0], HOST_RECORD_TTL},
                                        {NAME, addresses[1], HOST_RECORD_TTL}}));
  EXPECT_EQ(addresses[0].to_string(), "10.0.0.5");
  EXPECT_EQ(addresses[1].to_string(), "fe80::1");
}

// A question of type ANY covers both address families. After the type is changed to PTR, the same
// name asks for no address at all.
TEST(MdnsMessage, AskedForAny) {
  Message m;
  m.questions.push_back({"ab.local", type::ANY, CLASS_IN, true});
  auto asked = asked_for(Message::parse(m.encode().value()).value(), "ab.local");
  EXPECT_TRUE(asked.v4 && asked.v6);
  m.questions[0].type = type::PTR;
  EXPECT_FALSE(asked_for(m, "ab.local").any());
}

TEST(MdnsMessage, FollowsBackwardPointers) {
  // Answer 1 is ab.local at 12; answer 2 is "cd" then a pointer to "local" (offset 15);
  // answer 3 is a pointer to answer 1's name.
  const auto bytes = hex(R"(
    00 00 84 00 00 00 00 03 00 00 00 00
    02 61 62 05 6c 6f 63 61 6c 00 00 01 00 01 00 00 00 78 00 04 0a 00 00 01
    02 63 64 c0 0f 00 01 00 01 00 00 00 78 00 04 0a 00 00 02
    c0 0c 00 1c 00 01 00 00 00 78 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01)");
  // The second name starts with its own label cd and goes on at offset 15, the length byte of
  // "local" inside the first name. Pointers may thus land in the middle of an earlier name.
  auto m = Message::parse(bytes);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(m->answers[1].name, "cd.local");
  EXPECT_EQ(m->answers[2].name, "ab.local");
  EXPECT_EQ(m->answers[2].address()->to_string(), "::1");
}

TEST(MdnsMessage, RefusesPointerLoops) {
  const std::string header = "00 00 00 00 00 01 00 00 00 00 00 00";
  // A name pointing at itself, one pointing forward, and two names pointing at each other.
  EXPECT_EQ(error_of(hex(header + "c0 0c 00 01 00 01")), MdnsErrorKind::BadPointer);
  // Offset 0x12 is 18, just behind this question's type and class. A well-formed name "a" lies
  // there, so the direction of the jump is the sole reason to refuse it.
  EXPECT_EQ(error_of(hex(header + "c0 12 00 01 00 01 01 61 00")), MdnsErrorKind::BadPointer);
  // The pointer sits at offset 14 and leads back to 12, where its own name begins. It points
  // backward from where it stands, yet following it would read the label "a" again and again.
  EXPECT_EQ(error_of(hex(header + "01 61 c0 0c 00 01 00 01")), MdnsErrorKind::BadPointer);
  // The first name, at 12, points to 20, and the second, at 20, points back to 12.
  EXPECT_EQ(error_of(hex("00 00 00 00 00 02 00 00 00 00 00 00"
                         "01 61 c0 14 00 01 00 01 01 62 c0 0c 00 01 00 01")),
            MdnsErrorKind::BadPointer);
}

// A chain of backward pointers inside record data, reached from a later name.
std::vector<std::uint8_t> pointer_chain(std::size_t links) {
  // The header announces two answers. The first is named "a" at offset 12 and has type 16, whose
  // data the parser does not look into; its fixed part ends with the length pushed next, so the
  // links start at offset 25.
  std::vector<std::uint8_t> m =
      hex("00 00 84 00 00 00 00 02 00 00 00 00 01 61 00 00 10 00 01 00 00 00 00");
  const std::size_t data_length = 2 * links;
  m.push_back(static_cast<std::uint8_t>(data_length >> 8));
  m.push_back(static_cast<std::uint8_t>(data_length));
  std::size_t previous = 12;
  for (std::size_t i = 0; i < links; ++i) {
    const std::size_t here = m.size();
    // A pointer is two bytes: the top bits 11, then a 14-bit offset. This holds while offsets stay
    // below 0x4000, since a larger one would spill into the marker bits.
    m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
    m.push_back(static_cast<std::uint8_t>(previous));
    previous = here;
  }
  // The second answer's name points at the last link, so reading it takes links + 1 jumps. With
  // one link, the name jumps to 25 and from there to 12.
  m.push_back(static_cast<std::uint8_t>(0xC0 | (previous >> 8)));
  m.push_back(static_cast<std::uint8_t>(previous));
  for (auto b : hex("00 10 00 01 00 00 00 00 00 00")) m.push_back(b);
  return m;
}

// MAX_POINTER_JUMPS - 1 links cost exactly MAX_POINTER_JUMPS jumps and still pass; one more link
// goes over the limit. Both sides of the boundary are needed to catch an off-by-one.
TEST(MdnsMessage, BoundsPointerJumps) {
  auto ok = Message::parse(pointer_chain(MAX_POINTER_JUMPS - 1));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->answers[1].name, "a");
  EXPECT_EQ(error_of(pointer_chain(MAX_POINTER_JUMPS)), MdnsErrorKind::BadPointer);
}

// Cuts the message at every length short of the full one, from the empty input up. A bare header
// must fail too, because its counts promise records that do not follow.
TEST(MdnsMessage, RefusesTruncatedMessages) {
  const IpAddress address = IpAddress::v4({10, 0, 0, 1});
  const auto answer = build_answer(NAME, {&address, 1}).value();
  for (std::size_t n = 0; n < answer.size(); ++n) {
    const std::vector<std::uint8_t> prefix(answer.begin(),
                                           answer.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(error_of(prefix), MdnsErrorKind::Truncated) << n;
  }
  const auto query = build_query(NAME).value();
  for (std::size_t n = 0; n < query.size(); ++n) {
    const std::vector<std::uint8_t> prefix(query.begin(),
                                           query.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(error_of(prefix), MdnsErrorKind::Truncated) << n;
  }
}

TEST(MdnsMessage, RefusesMalformedRecordsAndNames) {
  const std::string q = "00 00 00 00 00 01 00 00 00 00 00 00";
  const std::string r = "00 00 84 00 00 00 00 01 00 00 00 00";
  EXPECT_EQ(error_of(hex(q + "41 61 00 00 01 00 01")), MdnsErrorKind::BadName);  // label type 01
  EXPECT_EQ(error_of(hex(r + "01 61 00 00 01 00 01 00 00 00 78 00 03 0a 00 00")),
            MdnsErrorKind::BadRecord);
  EXPECT_EQ(error_of(hex(r + "01 61 00 00 1c 00 01 00 00 00 78 00 04 0a 00 00 01")),
            MdnsErrorKind::BadRecord);
  // Other types keep their data as it came; A data of another class is not an address.
  auto other = Message::parse(hex(r + "01 61 00 00 01 00 03 00 00 00 78 00 03 0a 00 00"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->answers[0].address(), std::nullopt);
  EXPECT_TRUE(address_answers(*other).empty());

  // Five 63-byte labels make a 321-byte name.
  std::vector<std::uint8_t> long_name = hex(q);
  // Each label has the longest legal length, 63, so the refusal can come only from the total,
  // which exceeds the 255 bytes DNS allows for a name.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  for (auto b : hex("00 00 01 00 01")) long_name.push_back(b);
  EXPECT_EQ(error_of(long_name), MdnsErrorKind::BadName);

  // The question count is 0x0101, or 257, with no questions behind it. TooLarge rather than
  // Truncated shows that the count is checked before the body is read.
  std::vector<std::uint8_t> too_many = hex("00 00 00 00 01 01 00 00 00 00 00 00");
  EXPECT_EQ(error_of(too_many), MdnsErrorKind::TooLarge);
  EXPECT_EQ(error_of(std::vector<std::uint8_t>(MAX_MESSAGE_SIZE + 1)), MdnsErrorKind::TooLarge);
}

TEST(MdnsMessage, BuildingRefusesBadNames) {
  EXPECT_EQ(build_query("example.com").error().kind, MdnsErrorKind::NotLocalName);
  EXPECT_EQ(build_query(".local").error().kind, MdnsErrorKind::NotLocalName);
  // The .local suffix is matched without regard to case.
  EXPECT_TRUE(build_query("AB.LOCAL"));
  EXPECT_EQ(build_query(std::string(64, 'x') + ".local").error().kind, MdnsErrorKind::BadName);
  EXPECT_TRUE(build_query(std::string(63, 'x') + ".local"));
  std::string long_name;
  // Five labels of 60 are legal one by one; together with "local" the text is 310 characters long,
  // too much for one name.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  EXPECT_EQ(build_query(long_name + "local").error().kind, MdnsErrorKind::BadName);
  EXPECT_EQ(build_query("a..local").error().kind, MdnsErrorKind::BadName);
  const IpAddress address = IpAddress::v4({10, 0, 0, 1});
  EXPECT_EQ(build_answer("host", {&address, 1}).error().kind, MdnsErrorKind::NotLocalName);
}

TEST(MdnsMessage, DotsInLabelsAreEscaped) {
  Message m;
  // In C++ source the backslashes are doubled: the name text reads My\.Printer\\x. An escaped dot
  // belongs to the label, while a bare dot separates labels.
  m.questions.push_back({"My\\.Printer\\\\x._ipp._tcp.local", type::PTR, CLASS_IN, false});
  const auto bytes = m.encode().value();
  // Offset 12 holds the first label's length. My.Printer\x is 12 bytes once the escapes are gone;
  // parsing must put them back for the comparison below to hold.
  EXPECT_EQ(bytes[12], 12);  // "My.Printer\x" is one label
  EXPECT_EQ(Message::parse(bytes).value(), m);
}

}  // namespace
}  // namespace peerlink::proto::mdns
