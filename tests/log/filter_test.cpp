/*
 * Checks the filter from its text to its decisions: parsing of comma-separated directives, the
 * fallback for a variable that gives no usable text, and the choice of the directive that applies
 * to a target. Each test runs through a list of inputs. An invalid text is an error from parse,
 * but from_variable answers it with the default set, so its caller gets a filter either way.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace zarnu::log {
namespace {

using LF = LevelFilter;

struct ParseCase {
  const char* text;
  std::vector<Directive> expected;  // empty: refused
};

TEST(FilterParse, Directives) {
  // A bare level is stored with an empty target. Level names are read in either case, and blanks
  // around a part and empty items are skipped, so " info , zarnu_client = off ," gives two
  // directives. One bad item refuses the whole text: "trace,bad target=info" does not keep its
  // trace part.
  const ParseCase cases[] = {
      {"debug", {{"", LF::Debug}}},
      {"WARN", {{"", LF::Warn}}},
      {"warn,zarnu_client::net=trace", {{"", LF::Warn}, {"zarnu_client::net", LF::Trace}}},
      {" info , zarnu_client = off ,", {{"", LF::Info}, {"zarnu_client", LF::Off}}},
      {"peerlink_ice::agent=Error", {{"peerlink_ice::agent", LF::Error}}},
      {"zarnu-client=info", {{"zarnu-client", LF::Info}}},
      {"", {}},
      {" , ", {}},
      {"verbose", {}},
      {"zarnu_client=loud", {}},
      {"=debug", {}},
      {"zarnu_client=", {}},
      {"zarnu client=debug", {}},
      {"zarnu_client:app=debug", {}},
      {"zarnu_client::=debug", {}},
      {"::app=debug", {}},
      {"a=b=debug", {}},
      {"trace,bad target=info", {}},
      {"info\xff", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = Filter::parse(c.text);
    if (c.expected.empty()) {
      EXPECT_FALSE(filter.has_value());
    } else {
      // Ends the test on a refusal, since the next check reads through the result.
      ASSERT_TRUE(filter.has_value()) << filter.error().message;
      EXPECT_EQ(filter->directives(), c.expected);
    }
  }
}

TEST(FilterFromVariable, UnsetBlankOrInvalidGiveTheDefaults) {
  const auto defaults = Filter::defaults().directives();
  // The cast gives all items the type const char*; a bare nullptr has a type of its own, and the
  // type of the list could not be deduced.
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "  ", "trace,zarnu_client=x", "trace,\xc3"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(Filter::from_variable(value).directives(), defaults);
  }
  // A valid value replaces the defaults as a whole, so this one directive is all that remains.
  EXPECT_EQ(Filter::from_variable("error").directives(), (std::vector<Directive>{{"", LF::Error}}));
}

struct EnabledCase {
  const char* directives;  // nullptr: the default set
  Level level;
  const char* target;
  bool expected;
};

TEST(FilterEnabled, LongestTargetPrefixOnPathBoundaries) {
  // The longest matching target decides alone, and a match has to end at the end of the name or at
  // "::". With "warn,zarnu_client::net=trace", zarnu_client::net::ws gets trace, while
  // zarnu_client::network falls back to warn. A longer target can also be the stricter one:
  // zarnu_client::voice::jitter=error refuses a Warn that zarnu_client::voice=debug would let
  // through. Of two directives for the same target the later counts, as in "info,debug".
  const EnabledCase cases[] = {
      // The default set.
      {nullptr, Level::Info, "zarnu_net", true},
      {nullptr, Level::Debug, "zarnu_net", false},
      {nullptr, Level::Debug, "zarnu_client", true},
      {nullptr, Level::Debug, "zarnu_client::app", true},
      {nullptr, Level::Trace, "zarnu_client::app", false},
      {nullptr, Level::Debug, "zarnu_clientx", false},
      {nullptr, Level::Info, "toolkit::gpu", false},
      {nullptr, Level::Warn, "toolkit::gpu", true},
      {nullptr, Level::Info, "toolkit::gpu::hal", false},
      {nullptr, Level::Info, "toolkit::gpu::hal::gl", false},
      {nullptr, Level::Info, "toolkit::gpu::shader", false},
      {nullptr, Level::Warn, "toolkit::gpu::shader", true},
      {nullptr, Level::Info, "toolkit::text", false},
      {nullptr, Level::Info, "toolkit::textarea", true},
      {nullptr, Level::Info, "toolkit::gpux", true},
      {nullptr, Level::Info, "toolkit", true},
      // Bare levels.
      {"debug", Level::Debug, "anything", true},
      {"debug", Level::Trace, "anything", false},
      {"off", Level::Error, "anything", false},
      {"info,debug", Level::Debug, "anything", true},
      // Targets, longest first whatever the order.
      {"warn,zarnu_client::net=trace", Level::Info, "zarnu_client", false},
      {"warn,zarnu_client::net=trace", Level::Trace, "zarnu_client::net", true},
      {"warn,zarnu_client::net=trace", Level::Trace, "zarnu_client::net::ws", true},
      {"warn,zarnu_client::net=trace", Level::Trace, "zarnu_client::network", false},
      {"warn,zarnu_client::net=trace", Level::Warn, "zarnu_client::network", true},
      {"zarnu_client::voice::jitter=error,zarnu_client=warn,zarnu_client::voice=debug",
       Level::Debug, "zarnu_client::voice::peer", true},
      {"zarnu_client::voice::jitter=error,zarnu_client=warn,zarnu_client::voice=debug", Level::Warn,
       "zarnu_client::voice::jitter", false},
      {"zarnu_client::voice::jitter=error,zarnu_client=warn,zarnu_client::voice=debug", Level::Info,
       "zarnu_client::app", false},
      {"zarnu_client=warn,zarnu_client=trace", Level::Trace, "zarnu_client", true},
      {"trace,zarnu_client=off", Level::Error, "zarnu_client::app", false},
      // Without a bare level other targets record nothing.
      {"zarnu_client=debug", Level::Error, "zarnu_net", false},
      {"zarnu_client=debug", Level::Debug, "zarnu_client::app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.directives ? c.directives : "(defaults)") << " / "
                                      << c.target << " / " << level_name(c.level));
    const auto filter = c.directives ? Filter::parse(c.directives).value() : Filter::defaults();
    EXPECT_EQ(filter.enabled(c.level, c.target), c.expected);
  }
}

}  // namespace
}  // namespace zarnu::log
