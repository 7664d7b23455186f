// The texts of the settings pages that follow from their values.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "ui/settings/settings.hpp"

namespace zarnu::ui::settings {

namespace {

// Halves away from zero; 0 for a value that is not finite.
long whole(float value) {
  // The finite check has to come first: `std::lround` has no specified result for NaN or an
  // infinity.
  return std::isfinite(value) ? std::lround(value) : 0;
}

}  // namespace

// The order of the tests carries the meaning: "Off" beats any report, and the case of both at once
// must precede the single ones or it would never be reached. `in_call` matters only when neither
// is active. With 12 dB and 40 ms, cancelling alone gives "Cancelling echo: about 12 dB taken out"
// and leaves the delay out.
std::string echo_status_text(bool enabled, bool quietening, std::int32_t delay_ms, bool cancelling,
                             std::int32_t db_removed, bool in_call) {
  if (!enabled) return "Off";
  if (quietening && cancelling)
    return fmt::format("Cancelling about {} dB of echo, quietening the rest (echo {} ms behind)",
                       db_removed, delay_ms);
  if (quietening) return fmt::format("Quietening now (echo {} ms behind)", delay_ms);
  if (cancelling) return fmt::format("Cancelling echo: about {} dB taken out", db_removed);
  if (in_call) return "Nothing heard";
  return "Nothing heard (it listens while you are in a call)";
}

// Takes a fraction: 0.35 gives "35%".
std::string percent_text(float value) {
  return fmt::format("{}%", whole(100 * value));
}

// Snaps before converting, so the percentage is that of a scale `config::snap_ui_scale` yields and
// not of the raw number. A value that is not finite never reaches the snapping and reads as 100.
int ui_scale_percent(float ui_scale) {
  if (!std::isfinite(ui_scale)) return 100;
  return static_cast<int>(std::lround(config::snap_ui_scale(ui_scale) * 100));
}

// While the microphone is not running, `level` is ignored, so an old reading cannot show beside an
// error. A full line reads "-23 dBFS · speech · auto gain +6 dB"; the `+` in the format keeps the
// sign on gains as well as on cuts.
std::string level_status_text(bool running, const std::optional<std::string>& error,
                              const std::optional<MicLevel>& level, bool auto_gain) {
  if (!running) return error ? "could not open: " + *error : "opening the microphone\u2026";
  if (!level) return "listening\u2026";
  std::string out = fmt::format("{} dBFS", whole(level->dbfs));
  if (level->speech >= 0.5f) out += " \u00B7 speech";
  if (auto_gain) out += fmt::format(" \u00B7 auto gain {:+} dB", whole(level->auto_gain_db));
  return out;
}

// Each test assumes the ones before it passed, so the first obstacle is the one named. The game is
// looked at only when sharing is on, the connection stands and the server supports it.
std::string activity_status_text(bool sharing, bool connected, bool supported,
                                 const std::optional<std::string>& game) {
  if (!sharing) return "Off: friends see nothing.";
  if (!connected) return "Offline.";
  if (!supported) return "Your server needs an update before friends can see this.";
  if (!game) return "Nothing shared right now (no game running).";
  return "Friends see: playing " + *game;
}

std::string jitter_now_text(bool in_voice, const std::vector<LinkRow>& links) {
  std::string out;
  if (in_voice) {
    for (const LinkRow& link : links) {
      // A depth of 0 is left out like a link that is not connected. The separator is added only
      // after an earlier entry, so skipped links leave no stray dots: "A 40 ms · B 60 ms".
      if (link.state != LinkRow::State::Connected || link.depth_ms == 0) continue;
      if (!out.empty()) out += " \u00B7 ";
      out += fmt::format("{} {} ms", link.name, link.depth_ms);
    }
  }
  return out.empty() ? "Not in voice." : out;
}

std::string link_status_text(const LinkRow& link) {
  using State = LinkRow::State;
  // A connected link without a route falls through to the switch and reads plain "connected", so
  // `*link.route` is never read while empty.
  if (link.state == State::Connected && link.route)
    return fmt::format("{} \u00B7 {} ms buffer \u00B7 {} concealed", *link.route, link.depth_ms,
                       link.concealed);
  switch (link.state) {
    case State::Signaling:
      return "signaling";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    // Leaves the switch instead of returning, so the last line also answers for a value outside
    // the enumerators.
    case State::Failed:
      break;
  }
  return "failed";
}

UploadValue upload_value(const config::StreamSettings& stream) {
  // 16'000 alone cannot tell an untouched setting from a chosen 16 Mbps, so `cap_set` decides that
  // case. 12'000 counts as set whatever the flag says; 16'000 counts only with it.
  const bool set = stream.max_kbps_per_viewer != 16'000 || stream.cap_set.value;
  // The target's rate is the stored cap when set, else the recommendation, both clamped.
  return {stream.encoder_target().bitrate_bps / 1'000'000, set};
}

std::string upload_value_text(const config::StreamSettings& stream) {
  const UploadValue v = upload_value(stream);
  return v.set ? fmt::format("{} Mbps", v.mbps) : fmt::format("{} Mbps, recommended", v.mbps);
}

bool automatic_delay(const config::ViewerSettings& viewer) {
  return viewer.wants_auto_delay();
}

std::string shown_folder(const std::filesystem::path& folder, std::string_view home) {
  // Trailing slashes are dropped from `home` next, so "/home/u/" and "/home/u" match alike. The
  // length check there keeps a lone "/" from shrinking to nothing.
  const std::string text = folder.string();
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // The prefix must end at a path boundary: with home "/home/u", "/home/u/.config" becomes
  // "~/.config", but "/home/u2" stays whole. The size is compared first, so the index is used only
  // when a character follows the prefix.
  if (!home.empty() && text.starts_with(home) &&
      (text.size() == home.size() || text[home.size()] == '/'))
    return std::string("~").append(text, home.size());
  return text;
}

}  // namespace zarnu::ui::settings
