#include "netsim/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarnu::netsim {
namespace {

struct ParseCase {
  const char* text;
  // The expected profile is the defaults changed by `edit`, unless `error` is set.
  void (*edit)(ImpairProfile&);
  const char* error = nullptr;
};

TEST(ImpairProfileParse, KnobsValuesAndErrors) {
  const std::vector<ParseCase> cases = {
      {"", [](ImpairProfile&) {}},
      {" , ,", [](ImpairProfile&) {}},
      {"loss=150", [](ImpairProfile& p) { p.loss = 100; }},
      {"loss=-3", [](ImpairProfile& p) { p.loss = 0; }},
      {"loss=+2.5", [](ImpairProfile& p) { p.loss = 2.5f; }},
      {"loss=1e1", [](ImpairProfile& p) { p.loss = 10; }},
      {"loss=.5", [](ImpairProfile& p) { p.loss = 0.5f; }},
      {"loss=inf", [](ImpairProfile& p) { p.loss = 100; }},
      {"loss=1e400", [](ImpairProfile& p) { p.loss = 100; }},
      {"loss=abc", nullptr, "`loss=abc`: loss wants a percentage"},
      {"loss=", nullptr, "`loss=`: loss wants a percentage"},
      {"loss=--1", nullptr, "`loss=--1`: loss wants a percentage"},
      {"loss=nan", nullptr, "`loss=nan`: loss wants a percentage"},
      {"burst=NaN", nullptr, "`burst=NaN`: burst wants a mean run length"},
      {"dup=nan", nullptr, "`dup=nan`: dup wants a percentage"},
      {"burst=0.5", [](ImpairProfile& p) { p.burst = 1; }},
      {"burst=3", [](ImpairProfile& p) { p.burst = 3; }},
      {"dup=250", [](ImpairProfile& p) { p.dup = 100; }},
      {"delay=-5", nullptr, "`delay=-5`: delay wants ms"},
      {"delay=+5", [](ImpairProfile& p) { p.delay = 5; }},
      {"delay=+", nullptr, "`delay=+`: delay wants ms"},
      {"delay=4294967295", [](ImpairProfile& p) { p.delay = 4294967295u; }},
      {"delay=4294967296", nullptr, "`delay=4294967296`: delay wants ms"},
      {"delay=1.5", nullptr, "`delay=1.5`: delay wants ms"},
      {"jitter=", nullptr, "`jitter=`: jitter wants ms"},
      {"jitter=20", [](ImpairProfile& p) { p.jitter = 20; }},
      {"rate=abc", nullptr, "`rate=abc`: rate wants kbps"},
      {"rate=1000,queue=150",
       [](ImpairProfile& p) {
         p.rate = 1000;
         p.queue = 150;
       }},
      {"queue=1.5", nullptr, "`queue=1.5`: queue wants ms"},
      {"blackout=30", nullptr, "`blackout=30`: blackout wants start_s/len_s"},
      {"blackout= 30 / 5",
       [](ImpairProfile& p) {
         p.blackouts = {{30, 5}};
       }},
      {"blackout=1/2,blackout=3/4",
       [](ImpairProfile& p) {
         p.blackouts = {{1, 2}, {3, 4}};
       }},
      {"blackout=x/5", nullptr, "`blackout=x/5`: blackout start wants seconds"},
      {"blackout=5/", nullptr, "`blackout=5/`: blackout length wants seconds"},
      {"blackout=5/1/2", nullptr, "`blackout=5/1/2`: blackout length wants seconds"},
      {"dir=in", [](ImpairProfile& p) { p.dir = ImpairDir::In; }},
      {"dir=out", [](ImpairProfile& p) { p.dir = ImpairDir::Out; }},
      {"dir=out,dir=both", [](ImpairProfile&) {}},
      {"dir=IN", nullptr, "`dir=IN`: dir wants in, out or both"},
      {"ws=yes", [](ImpairProfile& p) { p.ws = false; }},
      {"ws=1", [](ImpairProfile& p) { p.ws = true; }},
      {"ws=true", [](ImpairProfile& p) { p.ws = true; }},
      {"seed=7", [](ImpairProfile& p) { p.seed = 7; }},
      {"seed=18446744073709551615", [](ImpairProfile& p) { p.seed = 18446744073709551615ull; }},
      {"seed=18446744073709551616", nullptr, "`seed=18446744073709551616`: seed wants a number"},
      {"seed=-1", nullptr, "`seed=-1`: seed wants a number"},
      {"lossy", nullptr, "`lossy`: expected key=value"},
      {"  speed = 5 ", nullptr, "`speed = 5`: unknown knob"},
      {"Loss=5", nullptr, "`Loss=5`: unknown knob"},
      {"=5", nullptr, "`=5`: unknown knob"},
      // Unicode white space around items and around both sides of "=".
      {"\u00A0loss\u3000=\u20035 ,, delay=3\u2028",
       [](ImpairProfile& p) {
         p.loss = 5;
         p.delay = 3;
       }},
      {"loss=5,loss=7", [](ImpairProfile& p) { p.loss = 7; }},
      // The first failure stops the parse.
      {"loss=5,bad,delay=x", nullptr, "`bad`: expected key=value"},
      {"delay=x=1", nullptr, "`delay=x=1`: delay wants ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ImpairProfile::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      ImpairProfile expected;
      c.edit(expected);
      EXPECT_EQ(*parsed, expected);
    }
  }
}

TEST(ImpairProfileText, ExampleAndEveryPiece) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"loss=5,burst=3,delay=40,jitter=20,blackout=60/10",
       "loss 5% (bursts of 3), delay 40+20 ms, dup 0%, blackout 60+10 s, dir Both, seed 1"},
      {"loss=2.5,dup=100,rate=1000,queue=150,dir=out,seed=9,ws=true",
       "loss 2.5% (bursts of 1), delay 0+0 ms, dup 100%, rate 1000 kbps (queue 150 ms), dir Out, "
       "seed 9, ws frozen in blackouts"},
      {"delay=1,blackout=1/2,blackout=5/1,dir=in,loss=0.125",
       "loss 0.125% (bursts of 1), delay 1+0 ms, dup 0%, blackout 1+2 s, blackout 5+1 s, dir In, "
       "seed 1"},
  };
  for (const auto& [text, form] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ImpairProfile::parse(text).value().text(), form);
  }
}

TEST(ImpairProfileEmpty, OnlyKnobsThatActCount) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", true},
      {"seed=7,burst=4,queue=10,ws=true,dir=in", true},
      {"loss=0,dup=0,delay=0,jitter=0,rate=0", true},
      {"loss=-3", true},
      {"loss=0.01", false},
      {"delay=1", false},
      {"jitter=1", false},
      {"dup=1", false},
      {"rate=1", false},
      {"blackout=0/0", false},
  };
  for (const auto& [text, empty] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ImpairProfile::parse(text).value().is_empty(), empty);
  }
}

}  // namespace
}  // namespace zarnu::netsim
