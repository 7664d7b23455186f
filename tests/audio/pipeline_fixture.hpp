// A pipeline on a virtual clock with test-owned rings: microphone ring (or a developer
// source), output ring and outgoing packet ring. Parks advance the clock by their time-out.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/pipeline.hpp"
#include "log/log.hpp"

namespace zarnu::audio::test {

class VirtualClock : public pipeline::PipelineClock {
 public:
  pipeline::Clock::time_point now() override { return t; }
  void park(std::chrono::nanoseconds timeout) override {
    t += timeout;
    ++parks;
  }
  pipeline::Clock::time_point t = pipeline::Clock::time_point(std::chrono::seconds(1000));
  int parks = 0;
};

class LogCapture : public log::Output {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  bool contains(std::string_view text) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct PipelineRig {
  struct Options {
    bool device_source = true;
    bool monitor = false;
    bool drift = false;
    uint32_t mic_rate = 48000;
    pipeline::MicSource source = pipeline::source::Silence{};
    pipeline::PipelineSettings settings{};
  };

  explicit PipelineRig(Options o) {
    stats = std::make_shared<pipeline::PipelineStats>();
    stats->base = clock.t;
    auto [s, r] = command_channel<pipeline::PipelineCommand>();
    sender = std::move(s);
    auto [out_p, out_c] = make_ring<float>(12000);
    output = std::move(out_c);
    pipeline::PipelineParts parts;
    parts.settings = o.settings;
    parts.drift = pipeline::DriftState::setup(o.drift, 48000);
    parts.commands = std::move(r);
    if (o.drift) parts.output_resampler.emplace(*resample::Resampler::adjustable(48000, 48000));
    if (o.device_source) {
      auto [mp, mc] = make_ring<float>(12000);
      mic = std::move(mp);
      parts.source =
          pipeline::source::Device{std::move(mc), *resample::Resampler::fixed(o.mic_rate, 48000)};
      parts.mic_rate = o.mic_rate;
    } else {
      parts.source = std::move(o.source);
    }
    parts.stats = stats;
    parts.running = running;
    parts.output = std::move(out_p);
    if (!o.monitor) {
      auto [pp, pc] = packet::PacketRing::create();
      parts.outgoing.emplace(std::move(pp));
      outgoing.emplace(std::move(pc));
    }
    auto built = pipeline::build_pipeline(std::move(parts), &clock);
    EXPECT_TRUE(built.has_value());
    p = std::move(*built);
  }

  void send(pipeline::PipelineCommand c) { sender.send(std::move(c)); }
  // Applies every queued command.
  void drain_commands() {
    while (pipeline::run_pass(*p) == pipeline::Pass::Command) {
    }
  }
  void feed(std::span<const float> samples) { mic.push(samples); }
  void feed_tone(std::size_t n, float freq = 440.0f, float amp = 0.3f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i, ++tone_pos)
      v[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * freq * static_cast<float>(tone_pos) /
                            48000.0f);
    feed(v);
  }
  // Feeds one frame of tone and runs passes until a tick happened.
  pipeline::Pass tick() {
    feed_tone(480);
    for (;;) {
      auto r = pipeline::run_pass(*p);
      if (r != pipeline::Pass::Command) return r;
    }
  }
  std::vector<float> take_output() {
    std::vector<float> v(output.available());
    output.pop(v);
    return v;
  }

  VirtualClock clock;
  std::shared_ptr<pipeline::PipelineStats> stats;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  CommandSender<pipeline::PipelineCommand> sender;
  SampleProducer mic;
  SampleConsumer output;
  std::optional<packet::PacketConsumer> outgoing;
  std::unique_ptr<pipeline::Pipeline> p;
  std::size_t tone_pos = 0;
};

}  // namespace zarnu::audio::test
