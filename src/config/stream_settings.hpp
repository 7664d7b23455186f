// Streaming, viewer and ICE settings of config.json, and what the engines get from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/secret.hpp>

#include "json/fields.hpp"

namespace zarnu::config {

namespace json = zarnu::json;

enum class ResolutionCap : std::uint8_t { Native, P1440, P1080, P720 };
inline constexpr std::array<std::string_view, 4> RESOLUTION_WORDS = {"native", "1440", "1080",
                                                                     "720"};

enum class CodecChoice : std::uint8_t { Auto, H264, Av1 };
inline constexpr std::array<std::string_view, 3> CODEC_WORDS = {"auto", "h264", "av1"};

constexpr const auto& json_words(std::type_identity<ResolutionCap>) {
  return RESOLUTION_WORDS;
}

constexpr const auto& json_words(std::type_identity<CodecChoice>) {
  return CODEC_WORDS;
}

// The place of a viewer window.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const WindowRect&) const = default;
};
constexpr auto json_schema(std::type_identity<WindowRect>) {
  return json::schema<WindowRect>(
      "struct WindowRect", json::Form::Record, json::required("x", &WindowRect::x),
      json::required("y", &WindowRect::y), json::required("w", &WindowRect::w),
      json::required("h", &WindowRect::h));
}

// The share source last gone live with: a window (owning program and title) or a monitor.
struct RememberedWindow {
  std::optional<std::string> exe;
  std::string title;
  bool operator==(const RememberedWindow&) const = default;
};
constexpr auto json_schema(std::type_identity<RememberedWindow>) {
  return json::schema<RememberedWindow>("struct variant Remembered::Window", json::Form::Record,
                                        json::defaulted("exe", &RememberedWindow::exe),
                                        json::required("title", &RememberedWindow::title));
}

struct RememberedMonitor {
  std::uint64_t index = 0;
  bool operator==(const RememberedMonitor&) const = default;
};
constexpr auto json_schema(std::type_identity<RememberedMonitor>) {
  return json::schema<RememberedMonitor>("struct variant Remembered::Monitor", json::Form::Record,
                                         json::required("index", &RememberedMonitor::index));
}

struct Remembered {
  std::variant<RememberedWindow, RememberedMonitor> source;
  bool operator==(const Remembered&) const = default;
};

namespace detail {
// Reads a Remembered from a buffered value: {"kind": ..., ...} or [kind, ...].
json::Result<Remembered> read_remembered(json::BufferedContent value);
}  // namespace detail

template <class Src>
json::Result<Remembered> json_read(std::type_identity<Remembered>, Src& src) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object && *kind != json::Kind::Array)
    return std::unexpected(src.invalid_type("internally tagged enum Remembered"));
  auto value = src.read_value();
  if (!value) return std::unexpected(value.error());
  auto r = detail::read_remembered(std::move(*value));
  if (!r) return std::unexpected(src.error(r.error().reason));
  return r;
}
void json_write(json::Writer& w, const Remembered& r);

struct ViewerSettings {
  bool fullscreen = false;
  bool remember_window = true;
  bool show_stats = true;
  std::uint32_t delay_ms = 150;
  std::optional<bool> delay_auto;  // none: the user never chose
  float volume = 0.8f;

  bool operator==(const ViewerSettings&) const = default;

  // The volume handed to a viewer: 0.0..2.0.
  float clamped_volume() const;
  // The fixed playout delay handed to a viewer: 0..500 ms.
  std::uint32_t clamped_delay_ms() const;
  // Whether a viewer is asked for the automatic playout delay.
  bool wants_auto_delay() const { return delay_auto.value_or(delay_ms == 150); }
};
constexpr auto json_schema(std::type_identity<ViewerSettings>) {
  using V = ViewerSettings;
  return json::schema<V>(
      "struct ViewerSettings", json::Form::Record, json::defaulted("fullscreen", &V::fullscreen),
      json::defaulted("remember_window", &V::remember_window),
      json::defaulted("show_stats", &V::show_stats), json::defaulted("delay_ms", &V::delay_ms),
      json::omit_empty(json::defaulted("delay_auto", &V::delay_auto)),
      json::defaulted("volume", &V::volume));
}

struct StreamSettings;

// What the stream sender aims at.
struct EncoderTarget {
  std::uint32_t fps = 60;
  std::uint32_t bitrate_bps = 16'000'000;
  ResolutionCap resolution = ResolutionCap::P1440;
  bool operator==(const EncoderTarget&) const = default;
};

// Only written when true.
struct CapSet {
  bool value = false;
  bool empty() const { return !value; }
  bool operator==(const CapSet&) const = default;
};
template <class Src>
json::Result<CapSet> json_read(std::type_identity<CapSet>, Src& src) {
  auto b = json::read<bool>(src);
  if (!b) return std::unexpected(b.error());
  return CapSet{*b};
}
inline void json_write(json::Writer& w, CapSet c) {
  w.boolean(c.value);
}

struct StreamSettings {
  std::optional<Remembered> last_source;
  std::optional<WindowRect> viewer_window;
  ResolutionCap resolution = ResolutionCap::P1440;
  std::uint32_t fps = 60;
  std::uint32_t max_kbps_per_viewer = 16000;
  CapSet cap_set;
  bool game_audio = true;
  CodecChoice codec = CodecChoice::Auto;
  bool boost = true;
  ViewerSettings viewer;

  bool operator==(const StreamSettings&) const = default;

  EncoderTarget encoder_target() const;
  // NaN volume becomes the default, an infinite one the nearer bound.
  void normalize_non_finite();
};
constexpr auto json_schema(std::type_identity<StreamSettings>) {
  using S = StreamSettings;
  return json::schema<S>(
      "struct StreamSettings", json::Form::Record, json::defaulted("last_source", &S::last_source),
      json::defaulted("viewer_window", &S::viewer_window),
      json::read_with<json::Lenient<ResolutionCap::P1440>>(
          json::defaulted("resolution", &S::resolution)),
      json::read_with<json::Lenient<std::uint32_t{60}>>(json::defaulted("fps", &S::fps)),
      json::read_with<json::Lenient<std::uint32_t{16000}>>(
          json::defaulted("max_kbps_per_viewer", &S::max_kbps_per_viewer)),
      json::omit_empty(json::defaulted("cap_set", &S::cap_set)),
      json::defaulted("game_audio", &S::game_audio),
      json::read_with<json::Lenient<CodecChoice::Auto>>(json::defaulted("codec", &S::codec)),
      json::defaulted("boost", &S::boost), json::defaulted("viewer", &S::viewer));
}

// A secret text setting: read from and written to JSON as a string or null, shown
// nowhere else.
struct SecretText {
  platform::Secret secret;
  bool operator==(const SecretText& o) const { return secret.expose() == o.secret.expose(); }
};
template <class Src>
json::Result<SecretText> json_read(std::type_identity<SecretText>, Src& src) {
  auto s = json::read<std::string>(src);
  if (!s) return std::unexpected(s.error());
  SecretText out{platform::Secret(*s)};
  std::fill(s->begin(), s->end(), '\0');
  return out;
}
// Never written: the file holds null where a credential would stand.
inline void json_write(json::Writer& w, const SecretText&) {
  w.null();
}

struct IceSettings {
  std::vector<std::string> stun;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_username;
  std::optional<SecretText> turn_credential;  // kept in the credential store
  bool force_relay = false;

  bool operator==(const IceSettings&) const = default;
};
constexpr auto json_schema(std::type_identity<IceSettings>) {
  using I = IceSettings;
  return json::schema<I>("struct IceSettings", json::Form::Record,
                         json::defaulted("stun", &I::stun),
                         json::defaulted("turn_url", &I::turn_url),
                         json::defaulted("turn_username", &I::turn_username),
                         json::defaulted("turn_credential", &I::turn_credential),
                         json::defaulted("force_relay", &I::force_relay));
}

struct TurnServer {
  std::string url;
  std::string username;
  platform::Secret credential;
};

// The ICE configuration handed to the voice engine, the stream sender and the viewers.
struct IceConfig {
  std::vector<std::string> stun;  // never empty
  std::optional<TurnServer> turn;
  bool force_relay = false;
};

inline constexpr std::string_view BUILT_IN_STUN = "stun:stun.l.google.com:19302";

// ZARNU_FORCE_RELAY ("1", or "true" in any letter case), read on every call, or the
// setting.
bool force_relay(const IceSettings& ice);
bool force_relay_variable(const char* value);

IceConfig ice_servers(const IceSettings& ice);

}  // namespace zarnu::config
