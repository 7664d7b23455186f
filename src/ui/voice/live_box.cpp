/*
 * Works out what the LIVE box says and how much of it fits, using per-character width estimates.
 * live_box_view shares out the given width in a fixed order: the watchers' count and the sound
 * warning are reserved first, relayed viewers get names or collapse into one count, and the
 * quality label is shortened into what remains. Full wording goes into each item's long_text, so a
 * cut label loses no information. Apart from that it holds the LIVE badge, the elapsed-time text
 * and a titled card, which keep no state.
 */
#include "ui/voice/live_box.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "text/unicode.hpp"
#include "ui/messages/ellipsize.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::voice {

namespace {

using messages::ellipsize;

// Wider than both figures in text_width_estimate, so the room planned for viewers' names errs on
// the large side for ordinary letters.
constexpr float RELAY_CHAR = 7.6f;
// The estimates add up tenths in floats; an exact fit must not fall short by a rounding.
constexpr float ESTIMATE_SLACK = 1e-3f;
constexpr float RELAY_ITEM = 28.0f;
constexpr std::size_t MIN_QUALITY_CHARS = 5;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The encoder's name without the codec it names.
std::string encoder_name(std::string encoder, const std::string& codec) {
  // An empty codec has to leave here: find("") matches at once and erasing nothing makes no
  // progress, so the loop below would never end.
  if (codec.empty()) return std::string(trim(encoder));
  const std::string spaced = " " + codec;
  // The codec is taken out with its leading space if possible, so "Hardware AV1" becomes
  // "Hardware"; otherwise each bare occurrence goes, and "AV1-hw" becomes "-hw".
  if (const auto at = encoder.find(spaced); at != std::string::npos) {
    encoder.erase(at, spaced.size());
  } else {
    for (auto at2 = encoder.find(codec); at2 != std::string::npos; at2 = encoder.find(codec, at2))
      encoder.erase(at2, codec.size());
  }
  return std::string(trim(encoder));
}

std::string relay_line(const LiveViewer& v) {
  return v.route ? v.name + ": via " + *v.route : v.name + ": via relay";
}

}  // namespace

float text_width_estimate(std::string_view text) {
  float w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_utf8(text, i);
    // A byte that does not decode counts as one ordinary character and is stepped over singly, so
    // the loop moves on even in broken UTF-8.
    if (!d) {
      w += 5.6f;
      ++i;
      continue;
    }
    w += (d->cp >= '0' && d->cp <= '9') || d->cp == 'p' ? 6.4f : 5.6f;
    i += d->len;
  }
  return w;
}

LiveBoxView live_box_view(const LiveBoxInput& in, float width) {
  LiveBoxView out;
  const bool live = in.state == 1;

  // Watchers.
  out.watchers.icon = glyph::EYE;
  out.watchers.label = std::to_string(in.viewers.size());
  if (in.viewers.empty()) {
    out.watchers.long_text = "Nobody watching yet";
    out.watchers.label_colour = out.watchers.icon_colour = theme::MUTED;
  } else {
    out.watchers.label_colour = out.watchers.icon_colour = theme::TEXT;
    std::vector<std::string> names;
    for (const LiveViewer& v : in.viewers) names.push_back(v.name);
    std::string s = "Watching: " + join(names, ", ");
    // Only viewers who are not relayed list their route here; the relayed ones have it in the long
    // text of their own items further down.
    for (const LiveViewer& v : in.viewers)
      if (!v.relayed && v.route) s += "\n" + v.name + ": " + *v.route;
    out.watchers.long_text = std::move(s);
  }

  // Quality.
  const std::string res = fmt::format("{}p{}", in.height, in.fps);
  const std::string quality_label = live ? res : res + " · starting";
  std::string q;
  if (live) {
    q = res;
    const float rounded = std::round(in.sending_fps);
    // Casting a negative, infinite or NaN float to an integer is undefined, so such figures count
    // as 0.
    const std::uint64_t sending =
        std::isfinite(rounded) && rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
    // A shortfall of up to 2 fps is not mentioned: at a target of 60, 58 stays silent and 57 is
    // shown. Adding on the left avoids an unsigned subtraction that could wrap.
    if (sending + 2 < in.fps) q += fmt::format(" · sending {} fps", sending);
    q += fmt::format(" · {:.1f} Mbps per viewer", in.kbps / 1000.0);
  } else {
    q = res + " · starting";
  }
  const std::string name = encoder_name(in.encoder, in.codec);
  q += name.empty() ? "\n" + in.codec : "\n" + in.codec + " · " + name;
  if (!in.held_back.empty())
    q += "\n" + join(in.held_back, ", ") + (in.held_back.size() == 1 ? " gets" : " get") +
         " H.264: no AV1 on their side";
  out.quality.long_text = std::move(q);
  out.quality.label_colour = out.quality.icon_colour = in.adapted ? theme::AMBER : theme::MUTED;
  out.quality.icon = glyph::MONITOR;

  // Game sound.
  if (const auto* failed = std::get_if<game_sound::Failed>(&in.game_sound)) {
    out.no_sound = LiveItem{"No game sound: " + failed->reason, std::nullopt, theme::AMBER,
                            theme::AMBER, glyph::VOLUME_X};
  } else if (std::holds_alternative<game_sound::OffInSettings>(in.game_sound)) {
    out.no_sound = LiveItem{"No game sound. Turn it on in Settings → Streaming.", std::nullopt,
                            theme::AMBER, theme::AMBER, glyph::VOLUME_X};
  }

  // Room that is spoken for before any name or quality label. With 3 viewers it is 6.4 + 48 = 54.4
  // px, or 78.4 px with the sound warning. The label read here was set at the top.
  const float reserve =
      text_width_estimate(*out.watchers.label) + 20 + 8 + 20 + (out.no_sound ? 24.0f : 0.0f);

  // Relayed viewers.
  std::vector<const LiveViewer*> relayed;
  for (const LiveViewer& v : in.viewers)
    if (v.relayed) relayed.push_back(&v);
  float used = 0;
  if (!relayed.empty()) {
    const float n = static_cast<float>(relayed.size());
    // What is left after the full quality label is split evenly. At width 188 with 3 viewers and
    // "1080p60" (44.8 px), one relayed viewer gets 60.8 px, or 8 characters; two get 16.4 px each,
    // or 2 characters, and collapse into a count.
    const float per =
        std::max((width - reserve - text_width_estimate(quality_label) - RELAY_ITEM * n) / n, 0.0f);
    const auto b = static_cast<std::size_t>(std::floor(per / RELAY_CHAR + ESTIMATE_SLACK));
    if (b <= 2) {
      std::vector<std::string> lines;
      for (const LiveViewer* v : relayed) lines.push_back(relay_line(*v));
      std::string label = std::to_string(relayed.size());
      used = text_width_estimate(label) + RELAY_ITEM;
      out.relayed.push_back(
          {join(lines, "\n"), std::move(label), theme::MUTED, theme::AMBER, glyph::CLOUD});
    } else {
      for (const LiveViewer* v : relayed) {
        std::string label = ellipsize(v->name, b).first;
        // Counts the characters really shown, so short names leave their unused share to the
        // quality label.
        used += static_cast<float>(text::count_chars(label)) * RELAY_CHAR + RELAY_ITEM;
        out.relayed.push_back(
            {relay_line(*v), std::move(label), theme::MUTED, theme::AMBER, glyph::CLOUD});
      }
    }
  }

  // The quality label in the room left.
  const std::size_t n = text::count_chars(quality_label);
  if (n < MIN_QUALITY_CHARS) {
    out.quality.label = quality_label;
  } else {
    const float room = width - reserve - used;
    std::optional<std::string> fit;
    // Tries the longest label first and drops a character at a time. If even five characters are
    // too wide, the five-character cut is used anyway, so the label is never missing.
    for (std::size_t k = n; k >= MIN_QUALITY_CHARS; --k) {
      std::string candidate = ellipsize(quality_label, k).first;
      if (text_width_estimate(candidate) <= room + ESTIMATE_SLACK) {
        fit = std::move(candidate);
        break;
      }
    }
    out.quality.label = fit ? std::move(*fit) : ellipsize(quality_label, MIN_QUALITY_CHARS).first;
  }
  return out;
}

Element live_badge() {
  toolkit::Font bold;
  bold.bold = true;
  return toolkit::container(toolkit::text("LIVE").size(9).font(bold).color(theme::DANGER))
      .padding({0, 4})
      .style(theme::danger_tag());
}

std::string live_time_text(Instant start, Instant now) {
  // A start later than `now` is taken as 0 before any division. As for the format, 65 s reads 1:05
  // and 3725 s reads 1:02:05.
  const std::int64_t s =
      now > start ? std::chrono::duration_cast<std::chrono::seconds>(now - start).count() : 0;
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

Element share_card(std::string title, Element content) {
  return toolkit::container(
             toolkit::column(toolkit::text(std::move(title)).size(11).color(theme::MUTED), content)
                 .spacing(10))
      .padding({12, 14})
      .width(toolkit::Fill)
      .style(theme::card());
}

}  // namespace zarnu::ui::voice
