// The running summary of a call, its finished form, the flagged lines and the detector
// line; and the drop explainer with its texts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "voice/commands/voice_event.hpp"
#include "voice/model/friend_link.hpp"
#include "voice/model/link_trouble.hpp"
#include "voice/model/voice_action.hpp"

namespace zarnu::voice::model {

using commands::AudioStats;
using commands::Hint;
using commands::HintKind;
using commands::LinkStats;

// A running total with an optional start.
struct Timer {
  Duration total{};
  std::optional<Instant> start;

  void on(Instant now);
  void off(Instant now);
  void set(bool running, Instant now) { running ? on(now) : off(now); }
  bool running() const { return start.has_value(); }
};

struct FinishedFriend {
  std::string route;
  UserId user;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t concealed = 0;
  std::uint64_t fec = 0;
  std::uint64_t missing_in_speech = 0;
  std::uint64_t from_red = 0;
  std::uint64_t late = 0;
  std::uint64_t buffer_ms = 0;
  std::uint32_t drops = 0;
  bool operator==(const FinishedFriend&) const = default;
};

struct FinishedSummary {
  Duration length{};
  std::vector<FinishedFriend> friends;  // by friend id
  AudioStats audio;                     // banked and latest counters, largest maxima
  std::uint32_t devices_reopened = 0;
  std::uint32_t our_drops = 0;
  Duration echo_heard{};
  std::optional<float> max_echo_reduction_db;
  std::array<Duration, commands::HINT_KINDS> hints{};
  std::optional<std::string> starved_app;
  Duration uplink{};
  Duration incoming_loss{};
  Duration mic_failure{};
  std::map<UserId, Duration> echo_sources;
  std::vector<std::string> stalls;
};

class CallSummary {
 public:
  using Names = std::function<std::string(UserId)>;

  bool is_open() const { return open_; }
  void start(Instant now);
  // The finished record; the summary is closed afterwards.
  FinishedSummary finish(Instant now);

  // Feeds; each does nothing while the summary is closed.
  void add_link_drop(UserId user);
  void forgive_link_drop(UserId user);
  void set_audio_hint(const std::optional<Hint>& hint, Instant now);
  void merge_link_stats(UserId user, const LinkStats& stats, const std::string& route);
  void merge_audio_stats(const AudioStats& stats, Instant now);
  void time_incoming_loss(bool on, Instant now);
  void time_echo_source(UserId user, bool on, Instant now);
  void time_uplink(bool on, Instant now);
  void time_echo_heard(bool on, Instant now);
  void time_mic_failure(bool on, Instant now);
  void expect_reopen();
  void add_stall(std::string what);
  void note_echo_reduction(float db);

  std::uint32_t link_drops(UserId user) const;
  std::uint32_t our_drops() const { return our_drops_; }
  std::uint32_t devices_reopened() const { return reopens_; }

  static std::vector<std::string> flagged_lines(const FinishedSummary& finished,
                                                const Names& names);
  static bool has_trouble(const FinishedSummary& finished);
  static std::string detector_line(const FinishedSummary& finished);
  // What was sent over every link, in kbit/s over the call's length; 0 for a call of no length.
  static double sent_kbps(const FinishedSummary& finished);

 private:
  struct FriendEntry {
    std::optional<LinkStats> latest;
    std::array<std::uint64_t, LinkStats::FIGURES> banked{};
    std::string route;
    std::uint32_t drops = 0;
  };
  void bank_audio();

  bool open_ = false;
  Instant start_{};
  std::vector<std::string> stalls_;
  std::map<UserId, FriendEntry> friends_;
  std::array<Timer, commands::HINT_KINDS> hints_{};
  std::optional<HintKind> hint_;
  std::optional<std::string> starved_app_;
  Timer uplink_;
  Timer incoming_loss_;
  Timer echo_heard_;
  Timer mic_failure_;
  std::map<UserId, Timer> echo_sources_;
  std::optional<float> max_reduction_;
  std::uint32_t our_drops_ = 0;
  std::uint32_t reopens_ = 0;
  bool reopen_expected_ = false;
  std::optional<AudioStats> audio_;
  std::array<std::uint64_t, AudioStats::FIGURES> audio_banked_{};
};

// "once" for 1, else "{n} times".
std::string count_text(std::uint64_t n);
// The eleven audio figures in one line.
std::string audio_stats_text(const AudioStats& stats);
// Why a link fell, from its last seconds (newest last in the ring).
LinkTrouble classify_drop(const std::deque<LinkSample>& samples, bool we_are_live);
// The notes of a phase change; opens or closes the record's drop episode.
std::vector<LinkNote> explain_link_drop(FriendLink& record, LinkPhase new_phase, Instant now,
                                        bool we_are_live);

}  // namespace zarnu::voice::model
