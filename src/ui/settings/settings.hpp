// The settings page: the frame with its header, the list of the five sections beside the
// shown section's body, the kit of rows every section is built from, and the five section
// views. Pure views of `PageState`, the settings and the few live values of `PageInputs`;
// every action leaves as an `AppMsg`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toolkit/widgets.hpp>

#include "app/messages.hpp"
#include "app/directory.hpp"
#include "app/state_names.hpp"
#include "config/config.hpp"

namespace zarnu::ui::settings {

using Element = toolkit::Element<app::AppMsg>;
using app::SettingChange;

// ---- what the pages read beyond the settings ----

// What the pages show of the session: the shown section, the call's audio values and
// whether a call runs, the devices, the key capture, the friends and the account. The
// parts it refers to must outlive the page: its body is built at layout.
struct PageState {
  std::uint8_t section = 1;  // as stored; the views show the last for a larger one
  const config::AudioValues& audio;
  bool in_voice = false;                           // in a voice channel or joining one
  const std::optional<app::DeviceLists>& devices;  // none until listed
  std::uint8_t key_capture = app::CAPTURE_NONE;
  std::optional<std::string> key_hook_text;    // why global keys are unavailable
  std::optional<std::string> shortcut_notice;  // of the last shortcut assignment
  std::span<const app::User> users;            // registered, the own one included
  app::User me;
  std::string_view server_url;
  bool online = false;             // the link to the server is up
  bool activity_accepted = false;  // the server takes what the user plays
};

// The last microphone level report.
struct MicLevel {
  float dbfs = -60;        // after the whole chain and the mic level
  float speech = 0;        // the speech detector's value, 0..1
  float auto_gain_db = 0;  // the auto gain's correction now
};

// The microphone findings the microphone page shows, with their long explanation.
struct MicHealth {
  enum class Kind : std::uint8_t { Silent, TooLoud };
  Kind kind = Kind::Silent;
  std::string hint;
};

// The echo guard's last report.
struct EchoReport {
  bool quietening = false;
  std::int32_t delay_ms = 0;
  bool cancelling = false;
  std::int32_t db_removed = 0;
};

// One voice link of the call, as the Network section lists it.
struct LinkRow {
  enum class State : std::uint8_t { Signaling, Connecting, Connected, Disconnected, Failed };
  app::UserId user;
  State state = State::Signaling;
  std::optional<std::string> route;  // its display form
  std::uint32_t depth_ms = 0;        // jitter buffer depth now; 0 while there is no figure
  std::uint64_t concealed = 0;
  std::optional<std::string> relay_reason;  // why the link is relayed, as a sentence
  std::string name;                         // the friend's
};

// The hardware encoders the probe found.
struct Encoders {
  std::string h264;
  std::optional<std::string> av1;
};

struct Recommendation {
  std::string text;
  std::optional<std::string> warning;
};

struct PageInputs {
  // App
  std::string version = "0.108.0";
  std::string update_line;                      // the version line of the update state
  std::optional<std::string> announced_game;    // the game the session shares now
  std::string data_folder = "~/.config/zarnu";  // as shown, see `shown_folder`

  // Your microphone
  bool audio_running = false;
  std::optional<std::string> audio_error;
  std::optional<MicLevel> mic_level;
  std::optional<MicHealth> mic_health;
  std::optional<std::string> mic_failure;  // the whole sentence after "No microphone. "
  EchoReport echo;

  // Network: the call's links in the model's order.
  std::vector<LinkRow> links;

  // Streaming: none until the probe answered.
  std::optional<Encoders> encoders;
  // The texts of the stream settings; without them the lines are empty.
  std::function<std::string(const config::EncoderTarget&)> describe_target;
  std::function<Recommendation(const config::EncoderTarget&, bool av1)> recommend;
};

// ---- the frame ----

inline constexpr std::size_t SECTION_COUNT = 5;
inline constexpr std::array<std::string_view, SECTION_COUNT> SECTION_NAMES = {
    "Your microphone", "Friends' audio", "Network", "Streaming", "App"};
inline constexpr float NARROW_BELOW = 600;

// The whole page: header bar over the size-aware body. The body is built at layout, after
// this returns: what the state refers to and the settings must outlive the element, the
// state and the inputs are copied.
Element frame(const PageState& state, const config::Config& config, const PageInputs& inputs);
// The section list beside the shown section's body, for a body `width` wide.
Element body(const PageState& state, const config::Config& config, const PageInputs& inputs,
             float width);
// One entry of the section list.
Element nav(std::uint8_t section, bool selected, bool narrow);
// The shown section: heading, subtitle, the section's view and the reset row.
Element app_page(const PageState& state, const config::Config& config, const PageInputs& inputs);

// ---- the row kit ----

Element card(std::string title, std::vector<Element> rows);
Element toggle_row(std::string label, std::optional<std::string> hint, bool value,
                   std::function<SettingChange(bool)> change);
Element device_row(std::string label, const std::vector<std::string>& devices,
                   const std::optional<std::string>& chosen,
                   std::function<SettingChange(std::optional<std::string>)> change);
Element text_field_row(std::string label, std::string placeholder, std::string value, bool secure,
                       std::function<SettingChange(const std::string&)> change);

// The label and hint over the room left beside a control.
Element label_block(std::string label, std::optional<std::string> hint);
// The label block beside a 12 px value text.
Element value_row(std::string label, std::optional<std::string> hint, std::string value,
                  toolkit::Color colour);

struct ChoiceOption {
  std::string label;
  SettingChange change;
  bool selected = false;
};
// One-of-several buttons side by side in a bordered box.
Element segmented(std::vector<ChoiceOption> options);
// The label block beside a segmented choice.
Element choice_row(std::string label, std::optional<std::string> hint,
                   std::vector<ChoiceOption> options);

struct SliderSpec {
  float min = 0;
  float max = 1;
  float step = 0.05f;
  float value = 0;  // shown clamped into min..max
  std::function<SettingChange(float)> change;
};
// The label block and value text over a slider that sends every step and saves on release.
Element slider_block(std::string label, std::optional<std::string> hint, std::string value_text,
                     SliderSpec slider);

// ---- the sections ----

Element microphone_page(const PageState& state, const config::Config& config,
                        const PageInputs& inputs);
Element friends_audio_page(const PageState& state, const config::Config& config);
Element network_page(const PageState& state, const config::Config& config,
                     const PageInputs& inputs);
Element streaming_page(const PageState& state, const config::Config& config,
                       const PageInputs& inputs);
Element app_section(const PageState& state, const config::Config& config, const PageInputs& inputs);

// ---- the texts the pages show ----

std::string echo_status_text(bool enabled, bool quietening, std::int32_t delay_ms, bool cancelling,
                             std::int32_t db_removed, bool in_call);
// 100 × value rounded, halves away from zero, then "%": "73%".
std::string percent_text(float value);
// The Size slider's whole percentage of the snapped scale.
int ui_scale_percent(float ui_scale);
// The microphone level block's status line.
std::string level_status_text(bool running, const std::optional<std::string>& error,
                              const std::optional<MicLevel>& level, bool auto_gain);
std::string activity_status_text(bool sharing, bool connected, bool supported,
                                 const std::optional<std::string>& game);
// "Right now": the connected links with a depth while in voice, or "Not in voice.".
std::string jitter_now_text(bool in_voice, const std::vector<LinkRow>& links);
std::string link_status_text(const LinkRow& link);
// The Upload slider's Mbit/s and whether the stored cap (not the recommendation) holds.
struct UploadValue {
  std::uint32_t mbps = 0;
  bool set = false;
};
UploadValue upload_value(const config::StreamSettings& stream);
std::string upload_value_text(const config::StreamSettings& stream);
bool automatic_delay(const config::ViewerSettings& viewer);
// The "Boost while live" hint: what the boost does here (Linux has no GPU priority steps).
std::string_view boost_hint();
// A folder as the App section names it: "~" in place of `home` at its start.
std::string shown_folder(const std::filesystem::path& folder, std::string_view home);

}  // namespace zarnu::ui::settings
