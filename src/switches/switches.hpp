// ZARNU_* environment switches and other process-wide values, each computed once on
// first use and kept for the life of the process. Every reader may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarnu::switches {

using Instant = std::chrono::steady_clock::time_point;

// Flags: on when the variable is "1" after trimming.
bool no_loss_adapt();   // ZARNU_NO_LOSS_ADAPT
bool no_ice_restart();  // ZARNU_NO_ICE_RESTART
bool no_red();          // ZARNU_NO_RED
bool no_tx_gap();       // ZARNU_NO_TX_GAP

// Flags: on when the variable is exactly "1".
bool no_spiral();               // ZARNU_NO_SPIRAL
bool no_loss_recovery();        // ZARNU_NO_LOSS_RECOVERY
bool no_first_keyframe_hold();  // ZARNU_NO_FIRST_KEYFRAME_HOLD

// The first request plus the variable's number of seconds.
std::optional<Instant> dev_no_mic();      // ZARNU_DEV_NO_MIC
std::optional<Instant> dev_audio_loss();  // ZARNU_DEV_AUDIO_LOSS

// The variable trimmed and lower-cased; none when that is empty.
const std::optional<std::string>& dev_mic();  // ZARNU_DEV_MIC

// Unsigned decimal numbers; 0 when unset or refused.
std::uint32_t dev_audio_fail();  // ZARNU_DEV_AUDIO_FAIL
std::uint64_t dev_xruns();       // ZARNU_DEV_XRUNS

// The running executable's file name, lower-cased; none when its path cannot be read.
const std::optional<std::string>& own_exe_name();

// The one start of the OS media framework; its error text is "MFStartup: <reason>".
const std::expected<void, std::string>& media_foundation();

// The instant of the first request.
Instant first_use();

// Performance-counter ticks per second, at least 1.
std::uint64_t perf_frequency();

// The rules that turn a variable's value (none when unset) into a switch's result.
// Values that are not valid UTF-8 give the default.
namespace parse {

// "1" after trimming White_Space.
bool trimmed_flag(std::optional<std::string_view> value);

// Exactly "1".
bool exact_flag(std::optional<std::string_view> value);

// Trimmed digits with an optional leading "+"; 0 when refused or beyond the width.
std::uint32_t u32(std::optional<std::string_view> value);
std::uint64_t u64(std::optional<std::string_view> value);

// Trimmed decimal floating-point seconds (inf, infinity and nan in any case too) added
// to `now`; negative and NaN count as 0. None when refused, infinite or beyond the
// clock's range.
std::optional<Instant> deadline(std::optional<std::string_view> value, Instant now);

// Trimmed and lower-cased; none when empty.
std::optional<std::string> lowered_text(std::optional<std::string_view> value);

// The last component of `path`, lower-cased.
std::optional<std::string> file_name(std::optional<std::string_view> path);

}  // namespace parse

}  // namespace zarnu::switches
