// An engine record on a virtual clock whose devices open through a scripted opener: each
// open hands out a pipeline whose commands the test reads, and a refusal rule can fail it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "voice/engine/engine.hpp"

namespace zarnu::voice::engine::testing {

namespace pc = audio::pipeline::command;
using audio::pipeline::PipelineCommand;
using namespace std::chrono_literals;

// The pipeline command's name, by its index.
inline std::string_view command_name(const PipelineCommand& command) {
  // The order must follow the variant's alternatives, since the index picks the name. Too many
  // names fail to compile, but too few compile and leave empty names at the end.
  static constexpr std::array<std::string_view, std::variant_size_v<PipelineCommand>> NAMES = {
      "AddFriend",  "RemoveFriend",  "FriendVolume", "Silenced",       "Deafened",
      "InputGain",  "OutputGain",    "Denoise",      "Normalize",      "Tuning",
      "Vad",        "AutoGain",      "Compressor",   "LossProtection", "Bitrate",
      "LevelerAll", "LevelerFriend", "EchoGuard",    "JitterMode",     "TestTone",
      "PlayCue",    "CueVolume",     "VoiceNoteTap", "DebugFrameTap",  "MessagePlayback"};
  return NAMES[command.index()];
}

inline config::IceConfig plain_ice() {
  config::IceConfig ice;
  ice.stun = {std::string(config::BUILT_IN_STUN)};
  return ice;
}

// The engine's own choice type, as the opener receives it and attempts records it.
inline DeviceChoice devices(std::optional<std::string> input, std::optional<std::string> output) {
  DeviceChoice choice;
  choice.input_device = std::move(input);
  choice.output_device = std::move(output);
  return choice;
}

// The same two fields in the settings' type, which commands such as OpenCallAudio carry.
inline config::DeviceChoice settings_devices(std::optional<std::string> input,
                                             std::optional<std::string> output) {
  config::DeviceChoice choice;
  choice.input_device = std::move(input);
  choice.output_device = std::move(output);
  return choice;
}

// Tests drive the engine with command(), move time with advance(), and read the outcome from
// events() and from the commands each opened pipeline received.
class AudioFixture : public ::testing::Test {
 protected:
  struct Opened {
    DeviceChoice choice;
    audio::CommandReceiver<PipelineCommand> commands;
    std::shared_ptr<audio::pipeline::PipelineStats> stats;
  };

  AudioFixture()
      : queue_(make_queue<VoiceEvent>(1 << 20)),
        engine(plain_ice(), queue_.first, {}, io.get_executor()) {
    // Reads now at each call, so advance() takes effect at once and no test has to sleep.
    engine.audio.clock = [this] { return now; };
    engine.audio.injected_failures = 0;
    engine.audio.opener =
        [this](const DeviceChoice& choice) -> std::expected<CallAudio, std::string> {
      // Recorded before the refusal rule runs, so attempts also holds failed opens while opened
      // holds only those that succeeded.
      attempts.push_back(choice);
      if (refuse)
        if (auto why = refuse(choice)) return std::unexpected(*why);
      // The engine gets the sending end and the test keeps the receiver, so commands queue up here
      // with no real pipeline to consume them.
      auto [sender, receiver] = audio::command_channel<PipelineCommand>();
      auto stats = std::make_shared<audio::pipeline::PipelineStats>();
      CallAudio audio;
      // The handle gets a copy of the shared pointer. The test's copy in opened points at the same
      // stats, so a meter set by a test is what the engine reads.
      audio.pipeline = audio::pipeline::PipelineHandle(std::move(sender), stats);
      audio.choice = choice;
      audio.input_text = is_speakers_only(choice) ? std::string(SPEAKERS_ONLY_INPUT)
                                                  : choice.input_device.value_or("default mic");
      audio.output_text = choice.output_device.value_or("default speakers");
      audio.mmcss_text = "normal";
      audio.tracks = engine.links.tx_tracks;
      opened.push_back({choice, std::move(receiver), std::move(stats)});
      return audio;
    };
  }

  // Runs one command to its end.
  void command(VoiceCmd command) {
    boost::asio::co_spawn(io, handle_command(engine, std::move(command)), boost::asio::detached);
    // Returns only when io has no work left, so a timer still waiting on io would hold this up in
    // real time. Without the restart, the next run() would return at once and its command would
    // not run.
    io.run();
    io.restart();
  }

  // Every event since the last call.
  std::vector<VoiceEvent> events() {
    std::vector<VoiceEvent> out;
    while (auto event = queue_.second.try_receive()) out.push_back(std::move(*event));
    return out;
  }
  std::vector<std::string_view> event_names() {
    std::vector<std::string_view> out;
    // Takes from the same queue as events(), so whichever is called first leaves nothing for the
    // other.
    for (const auto& event : events()) out.push_back(event.name());
    return out;
  }

  // Every command the nth opened pipeline received since the last call.
  std::vector<PipelineCommand> pipeline_commands(std::size_t n) {
    // at() throws if fewer than n + 1 pipelines were opened; n counts successful opens from 0.
    std::vector<PipelineCommand> out;
    while (auto command = opened.at(n).commands.try_recv()) out.push_back(std::move(*command));
    return out;
  }
  std::vector<std::string_view> pipeline_names(std::size_t n) {
    std::vector<std::string_view> out;
    for (const auto& command : pipeline_commands(n)) out.push_back(command_name(command));
    return out;
  }

  // A friend's link as the links would hold it, connected.
  PeerLink& add_link(uint64_t friend_id) {
    PeerLink link;
    link.recv = std::make_shared<RecvCounters>();
    link.ring_slot = std::make_shared<media::RingSlot>();
    link.red_copies = std::make_shared<std::atomic<uint8_t>>(0);
    link.ssrc = static_cast<uint32_t>(1000 + friend_id);
    // Join timing counts from here: after advances of 12.7, 20 and 20 ms the milestones read 12,
    // 32 and 52 ms, fractions cut off.
    link.started_at = now;
    link.state = commands::LinkPhase::Connected;
    // Adding the same id again replaces the link. Tests keep one link's reference while adding
    // another, so the container must not move its elements.
    return engine.links.links.insert_or_assign(friend_id, std::move(link)).first->second;
  }

  void advance(Clock::duration d) { now += d; }

  // Starts an hour past the clock's zero, so times up to an hour back do not go below it.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  boost::asio::io_context io;
  std::vector<DeviceChoice> attempts;
  std::vector<Opened> opened;
  // An error text fails the open of that choice.
  std::function<std::optional<std::string>(const DeviceChoice&)> refuse;

 private:
  std::pair<Tx<VoiceEvent>, Rx<VoiceEvent>> queue_;

 public:
  // Declared last, so it is destroyed first, while the clock, the opener's records and io that it
  // reaches still exist.
  VoiceEngine engine;
};

}  // namespace zarnu::voice::engine::testing
