// The settings record kept in "config.json" in the data folder.
//
// Loading never fails: a file that is missing, cannot be opened or is not a regular file
// gives the defaults quietly; one that does not read as the record, or is larger than
// MAX_CONFIG_BYTES, the defaults with the warning "config unreadable; using defaults".
// Saving writes the whole record, indented by two spaces, through a temporary file that
// replaces the old one only once it is complete.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <platform/credentials.hpp>

#include "config/audio_settings.hpp"
#include "config/server_url.hpp"
#include "config/shortcuts.hpp"
#include "config/stream_settings.hpp"
#include "json/fields.hpp"

namespace zarnu::config {

// The largest settings file that is read.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1 << 20;

enum class RowSize : std::uint8_t { Compact, Comfortable, Large };
inline constexpr std::array<std::string_view, 3> ROW_SIZE_WORDS = {"compact", "comfortable",
                                                                   "large"};
enum class Sidebar : std::uint8_t { Full, Rail };
inline constexpr std::array<std::string_view, 2> SIDEBAR_WORDS = {"full", "rail"};

constexpr const auto& json_words(std::type_identity<RowSize>) {
  return ROW_SIZE_WORDS;
}
constexpr const auto& json_words(std::type_identity<Sidebar>) {
  return SIDEBAR_WORDS;
}

// A day (whole days since 1970-01-01 UTC in decimal; empty: no day yet) and a count;
// in the file the two-element array [day, count].
struct DayCount {
  std::string day;
  std::uint32_t count = 0;
  bool operator==(const DayCount&) const = default;
};

template <class Src>
json::Result<DayCount> json_read(std::type_identity<DayCount>, Src& src) {
  constexpr std::string_view EXPECTING = "tuple struct DayCount";
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Array) return std::unexpected(src.invalid_type(EXPECTING));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  DayCount out;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more)
      return std::unexpected(
          src.error(fmt::format("invalid length {}, expected {} with 2 elements", i, EXPECTING)));
    if (i == 0) {
      auto day = json::read<std::string>(src);
      if (!day) return std::unexpected(day.error());
      out.day = std::move(*day);
    } else {
      auto count = json::read<std::uint32_t>(src);
      if (!count) return std::unexpected(count.error());
      out.count = *count;
    }
  }
  if (auto r = src.end_sequence_exact(2); !r) return std::unexpected(r.error());
  return out;
}
inline void json_write(json::Writer& w, const DayCount& d) {
  w.begin_array().string(d.day).unsigned_integer(d.count).end_array();
}

struct Config {
  std::string server{DEFAULT_SERVER};
  std::string username;
  IceSettings ice;
  AudioSettings audio;
  std::string last_seen_version;
  bool levels_folded = false;
  bool close_to_tray = true;
  bool native_frame = false;
  bool flash_taskbar = true;
  bool keep_awake_in_call = false;
  bool share_activity = true;
  bool show_activity = true;
  float ui_scale = 1.0f;
  RowSize rows = RowSize::Comfortable;
  Sidebar sidebar = Sidebar::Full;
  StreamSettings stream;
  bool error_reports = true;
  Shortcuts shortcuts;
  DayCount stream_reports_today;
  DayCount debug_uploads_today;
  std::vector<std::int64_t> relayed_friends;

  bool operator==(const Config&) const = default;

  // The stored settings, or the defaults.
  static Config load();
  // Writes the whole record; failures are logged, never reported.
  static void save(const Config& config);
  // `save` with a given credential store.
  static void save(const Config& config, platform::credentials::Store& store);

  // The same against a given file and credential store. Loading also removes the temporary
  // files that saves killed midway left beside `file` (those of processes no longer running).
  static Config load_from(const std::filesystem::path& file, platform::credentials::Store& store);
  static void save_to(const Config& config, const std::filesystem::path& file,
                      platform::credentials::Store& store);
};

constexpr auto json_schema(std::type_identity<Config>) {
  using C = Config;
  return json::schema<C>(
      "struct Config", json::Form::Record, json::defaulted("server", &C::server),
      json::defaulted("username", &C::username), json::defaulted("ice", &C::ice),
      json::defaulted("audio", &C::audio),
      json::defaulted("last_seen_version", &C::last_seen_version),
      json::defaulted("levels_folded", &C::levels_folded),
      json::defaulted("close_to_tray", &C::close_to_tray),
      json::defaulted("native_frame", &C::native_frame),
      json::defaulted("flash_taskbar", &C::flash_taskbar),
      json::defaulted("keep_awake_in_call", &C::keep_awake_in_call),
      json::defaulted("share_activity", &C::share_activity),
      json::defaulted("show_activity", &C::show_activity),
      json::defaulted("ui_scale", &C::ui_scale),
      json::read_with<json::Lenient<RowSize::Comfortable>>(json::defaulted("rows", &C::rows)),
      json::read_with<json::Lenient<Sidebar::Full>>(json::defaulted("sidebar", &C::sidebar)),
      json::defaulted("stream", &C::stream), json::defaulted("error_reports", &C::error_reports),
      json::defaulted("shortcuts", &C::shortcuts),
      json::defaulted("stream_reports_today", &C::stream_reports_today),
      json::defaulted("debug_uploads_today", &C::debug_uploads_today),
      json::omit_empty(json::defaulted("relayed_friends", &C::relayed_friends)));
}

// The settings file's text as the record (before snapping and the credential store).
json::Result<Config> read_config(std::string_view text);
// The file's text: indented JSON, the TURN credential as null, no final line break.
std::string write_config(const Config& config);

// 0.80..1.50 in steps of 0.05; 1.0 for a value that is not finite.
float snap_ui_scale(float value);

// The credential-store entry of the TURN credential (never a session-token entry: those
// accounts always hold an "@").
inline constexpr std::string_view TURN_CREDENTIAL_ACCOUNT = "turn-credential";

}  // namespace zarnu::config
