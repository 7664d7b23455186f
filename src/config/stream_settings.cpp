/*
 * Reads and writes the remembered share source, and turns stored stream, viewer and ICE settings
 * into the values handed on. Reading first finds the kind, then passes the remaining fields to the
 * schema of that kind. The stored numbers may lie outside the usable range; the clamping and
 * target functions bound them when they are asked for.
 */
#include "config/stream_settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zarnu::config {

namespace {

// The order matters: read_variant takes index 0 as the window and the other as the monitor.
constexpr std::array<std::string_view, 2> REMEMBERED_KINDS = {"window", "monitor"};

json::Result<Remembered> read_variant(std::size_t kind, json::BufferedContent rest) {
  if (kind == 0) {
    auto w = json::from_buffered<RememberedWindow>(rest);
    if (!w) return std::unexpected(w.error());
    return Remembered{std::move(*w)};
  }
  auto m = json::from_buffered<RememberedMonitor>(rest);
  if (!m) return std::unexpected(m.error());
  return Remembered{*m};
}

json::Result<std::size_t> read_kind(json::BufferedContent& tag) {
  json::BufferedSource source(tag);
  return json::read_unit_variant(source, REMEMBERED_KINDS);
}

}  // namespace

namespace detail {

json::Result<Remembered> read_remembered(json::BufferedContent value) {
  if (value.is<json::Array>()) {
    auto& items = value.as<json::Array>();
    if (items.empty())
      return std::unexpected(
          json::Error::plain("invalid length 0, expected internally tagged enum Remembered"));
    auto kind = read_kind(items.front());
    if (!kind) return std::unexpected(kind.error());
    // The first element is the kind and the rest are the fields in schema order: ["monitor", 1]
    // leaves [1], which gives index 1.
    json::Array rest(std::make_move_iterator(items.begin() + 1),
                     std::make_move_iterator(items.end()));
    return read_variant(*kind, json::BufferedContent(std::move(rest)));
  }
  auto& members = value.as<json::Object>();
  json::Object rest;
  std::optional<json::BufferedContent> tag;
  // Goes through every member before reading any field, as "kind" may stand anywhere in the
  // object.
  for (auto& [key, v] : members) {
    if (key != "kind") {
      rest.emplace_back(std::move(key), std::move(v));
    } else if (tag) {
      return std::unexpected(json::Error::plain("duplicate field `kind`"));
    } else {
      tag = std::move(v);
    }
  }
  if (!tag) return std::unexpected(json::Error::plain("missing field `kind`"));
  auto kind = read_kind(*tag);
  if (!kind) return std::unexpected(kind.error());
  return read_variant(*kind, json::BufferedContent(std::move(rest)));
}

}  // namespace detail

void json_write(json::Writer& w, const Remembered& r) {
  w.begin_object();
  if (const auto* win = std::get_if<RememberedWindow>(&r.source)) {
    w.key("kind").string("window");
    w.key("exe");
    json::write(w, win->exe);
    w.key("title").string(win->title);
  } else {
    w.key("kind").string("monitor");
    w.key("index").unsigned_integer(std::get<RememberedMonitor>(r.source).index);
  }
  w.end_object();
}

float ViewerSettings::clamped_volume() const {
  // NaN needs its own case because std::clamp would hand it back unchanged; the default is 0.8.
  if (std::isnan(volume)) return ViewerSettings{}.volume;
  return std::clamp(volume, 0.0f, 2.0f);
}

std::uint32_t ViewerSettings::clamped_delay_ms() const { return std::min<std::uint32_t>(delay_ms, 500); }

void StreamSettings::normalize_non_finite() {
  // A finite volume out of range, such as 3.0, stays as stored and is limited to 2.0 only by
  // clamped_volume.
  if (!std::isfinite(viewer.volume)) viewer.volume = viewer.clamped_volume();
}

EncoderTarget StreamSettings::encoder_target() const {
  // Any rate other than 30 is treated as 60.
  const bool thirty = fps == 30;
  std::uint32_t kbps = 16'000;
  // A cap of 16000 without cap_set counts as not chosen, so resolution and rate decide: 1080 at 60
  // gives 10,000 kbps. With cap_set true, the same settings give 16,000.
  if (max_kbps_per_viewer != 16000 || cap_set.value) {
    kbps = max_kbps_per_viewer;
  } else {
    switch (resolution) {
      case ResolutionCap::Native:
      case ResolutionCap::P1440: kbps = thirty ? 10'000 : 16'000; break;
      case ResolutionCap::P1080: kbps = thirty ? 6'000 : 10'000; break;
      case ResolutionCap::P720: kbps = thirty ? 3'000 : 5'000; break;
    }
  }
  // Bounds a chosen cap too: 500 becomes 2,000 kbps, or 2,000,000 bps. The upper bound keeps the
  // product at 30,000,000, well within 32 bits.
  kbps = std::clamp<std::uint32_t>(kbps, 2'000, 30'000);
  return EncoderTarget{thirty ? 30u : 60u, kbps * 1000, resolution};
}

bool force_relay_variable(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

bool force_relay(const IceSettings& ice) {
  // The variable can only switch relaying on; "0" leaves the setting in charge.
  return force_relay_variable(std::getenv("ZARNU_FORCE_RELAY")) || ice.force_relay;
}

IceConfig ice_servers(const IceSettings& ice) {
  IceConfig out;
  out.stun = ice.stun.empty() ? std::vector<std::string>{std::string(BUILT_IN_STUN)} : ice.stun;
  // Without a URL, a stored user name or credential has no effect.
  if (ice.turn_url) {
    out.turn = TurnServer{*ice.turn_url, ice.turn_username.value_or(""),
                          ice.turn_credential ? ice.turn_credential->secret : platform::Secret()};
  }
  out.force_relay = force_relay(ice);
  return out;
}

}  // namespace zarnu::config
