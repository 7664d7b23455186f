#include "switches/switches.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnu::switches {
namespace {

using namespace std::chrono_literals;
using Value = std::optional<std::string_view>;

constexpr auto NONE = std::nullopt;

TEST(SwitchParse, Flags) {
  struct Case {
    Value value;
    bool trimmed;  // ZARNU_NO_RED and the other trimmed flags
    bool exact;    // ZARNU_NO_SPIRAL and the other exact flags
  };
  const std::vector<Case> cases = {
      {NONE, false, false},           {"1", true, true},
      {" 1 ", true, false},           {"\t1\r\n", true, false},
      {"\u00A01\u3000", true, false}, {"true", false, false},
      {"TRUE", false, false},         {"yes", false, false},
      {"on", false, false},           {"01", false, false},
      {"1.0", false, false},          {"2", false, false},
      {"1 1", false, false},          {"", false, false},
      {"\u200B1", false, false},  // zero-width space is not White_Space
      {"1\xFF", false, false},        {" 1\xC3", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(parse::trimmed_flag(c.value), c.trimmed);
    EXPECT_EQ(parse::exact_flag(c.value), c.exact);
  }
}

TEST(SwitchParse, UnsignedNumbers) {
  constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    Value value;
    std::uint32_t u32;  // ZARNU_DEV_AUDIO_FAIL
    std::uint64_t u64;  // ZARNU_DEV_XRUNS
  };
  const std::vector<Case> cases = {
      {NONE, 0, 0},
      {"3", 3, 3},
      {"+3", 3, 3},
      {" +3\t", 3, 3},
      {"\u3000"
       "42\u00A0",
       42, 42},
      {"007", 7, 7},
      {"0", 0, 0},
      {"4294967295", U32_MAX, U32_MAX},
      {"4294967296", 0, 4294967296},
      {"18446744073709551615", 0, U64_MAX},
      {"18446744073709551616", 0, 0},
      {"99999999999999999999999", 0, 0},
      {"-3", 0, 0},
      {"-0", 0, 0},
      {"3x", 0, 0},
      {"x3", 0, 0},
      {"1.5", 0, 0},
      {"1e3", 0, 0},
      {"3 4", 0, 0},
      {"+ 3", 0, 0},
      {"++3", 0, 0},
      {"+-3", 0, 0},
      {"", 0, 0},
      {"  ", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"0x10", 0, 0},
      {"\u0663", 0, 0},  // Arabic-Indic three: decimal digits are ASCII only
      {"\uFF13", 0, 0},  // fullwidth three
      {"3\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(parse::u32(c.value), c.u32);
    EXPECT_EQ(parse::u64(c.value), c.u64);
  }
}

TEST(SwitchParse, DeadlineIsTheRequestPlusNonNegativeSeconds) {
  const Instant now = Instant{} + 1h;
  // Out of the range of double: the size of the number, not the exponent's sign, decides.
  const std::string zeros(400, '0');
  const std::string tiny = "0." + zeros + "1";
  const std::string tiny_with_exponent = tiny + "e+10";
  const std::string huge_with_exponent = "1" + zeros + "e-10";
  struct Case {
    Value value;
    std::optional<Instant::duration> after_now;  // none: the switch never fires
  };
  const std::vector<Case> cases = {
      {NONE, NONE},
      {"2.5", 2500ms},
      {" 2.5\n", 2500ms},
      {"\u3000"
       "3\u00A0",
       3s},
      {"+4", 4s},
      {"0", 0s},
      {"-0", 0s},
      {"-5", 0s},
      {"-1e400", 0s},
      {"nan", 0s},
      {"NaN", 0s},
      {"-nan", 0s},
      {"-inf", 0s},
      {"1e3", 1000s},
      {"1E-3", 1ms},
      {"2.5e+1", 25s},
      {".5", 500ms},
      {"5.", 5s},
      {"1e-400", 0s},  // below the smallest double
      {tiny, 0s},
      {tiny_with_exponent, 0s},
      {huge_with_exponent, NONE},
      {"inf", NONE},
      {"+Infinity", NONE},
      {"iNF", NONE},
      {"1e400", NONE},
      {"18446744073709551616", NONE},  // 2^64 s
      {"1e10", NONE},                  // beyond a nanosecond clock
      {"", NONE},
      {"  ", NONE},
      {"+", NONE},
      {"-", NONE},
      {".", NONE},
      {"e5", NONE},
      {"1e", NONE},
      {"1e+", NONE},
      {"1.2.3", NONE},
      {"1,5", NONE},
      {"1 2", NONE},
      {"0x10", NONE},
      {"nan(1)", NONE},
      {"infinit", NONE},
      {"infinityy", NONE},
      {"--1", NONE},
      {"2.5s", NONE},
      {"2.5\xFF", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    const auto at = parse::deadline(c.value, now);
    ASSERT_EQ(at.has_value(), c.after_now.has_value());
    if (at) {
      EXPECT_EQ(*at - now, *c.after_now);
    }
  }
}

TEST(SwitchParse, DeadlineBeyondTheClockIsNone) {
  const Instant late = Instant::max() - 1s;
  EXPECT_EQ(parse::deadline("0.5", late), late + 500ms);
  EXPECT_EQ(parse::deadline("1", late), Instant::max());
  EXPECT_EQ(parse::deadline("2", late), std::nullopt);
}

TEST(SwitchParse, LoweredText) {
  struct Case {
    Value value;
    std::optional<std::string> text;  // ZARNU_DEV_MIC
  };
  const std::vector<Case> cases = {
      {NONE, NONE},
      {" Stall ", "stall"},
      {"\u00A0Silent\u3000", "silent"},
      {"CLIP", "clip"},
      {"two Words", "two words"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},
      {"", NONE},
      {"   ", NONE},
      {"\t\u3000", NONE},
      {" Stall\xFF", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(parse::lowered_text(c.value), c.text);
  }
}

TEST(SwitchParse, FileNameIsTheLastComponentLowerCased) {
  EXPECT_EQ(parse::file_name("/usr/lib/zarnu/Zarnu-Client"), "zarnu-client");
  EXPECT_EQ(parse::file_name("C:\\Program Files\\Zarnu\\ZARNU.EXE"), "zarnu.exe");
  EXPECT_EQ(parse::file_name("/opt/\u00C9T\u00C9.EXE"), "\u00E9t\u00E9.exe");
  EXPECT_EQ(parse::file_name(NONE), NONE);
}

TEST(Switches, ProcessValues) {
  EXPECT_EQ(own_exe_name(), "zarnu_switches_tests");
  ASSERT_FALSE(media_foundation());
  EXPECT_EQ(media_foundation().error(), "MFStartup: not available");
  EXPECT_GE(perf_frequency(), 1u);
  const auto first = first_use();
  EXPECT_LE(first, std::chrono::steady_clock::now());
  EXPECT_EQ(first_use(), first);
}

// Sets a variable for the scope of a test and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Switches, KeepTheirFirstResultWhenTheEnvironmentChanges) {
  const bool red = no_red();
  const bool spiral = no_spiral();
  const auto fail = dev_audio_fail();
  const auto xruns = dev_xruns();
  const auto mic = dev_mic();
  const auto no_mic = dev_no_mic();

  const ScopedEnv e1("ZARNU_NO_RED", red ? "0" : "1");
  const ScopedEnv e2("ZARNU_NO_SPIRAL", spiral ? "0" : "1");
  const ScopedEnv e3("ZARNU_DEV_AUDIO_FAIL", fail == 7 ? "8" : "7");
  const ScopedEnv e4("ZARNU_DEV_XRUNS", xruns == 7 ? "8" : "7");
  const ScopedEnv e5("ZARNU_DEV_MIC", mic ? " " : "stall");
  const ScopedEnv e6("ZARNU_DEV_NO_MIC", no_mic ? "inf" : "0");

  EXPECT_EQ(no_red(), red);
  EXPECT_EQ(no_spiral(), spiral);
  EXPECT_EQ(dev_audio_fail(), fail);
  EXPECT_EQ(dev_xruns(), xruns);
  EXPECT_EQ(dev_mic(), mic);
  EXPECT_EQ(dev_no_mic(), no_mic);
}

}  // namespace
}  // namespace zarnu::switches
