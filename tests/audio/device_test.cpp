// The device layer over the scripted fake: sample formats both ways, the microphone's open
// order, the output fade, stream errors, device choice, and the whole output path.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <platform/fake_audio.hpp>

#include "audio/device.hpp"

namespace zarnu::audio::device {
namespace {

using platform::audio::FakeHost;
using platform::audio::StreamErrorKind;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(DeviceSampleFormats, ReadingTable) {
  EXPECT_EQ(sample_to_float<uint8_t>(128), 0.0f);
  EXPECT_EQ(sample_to_float<uint16_t>(32768), 0.0f);
  EXPECT_EQ(sample_to_float<int16_t>(-32768), -1.0f);
  EXPECT_EQ(sample_to_float<int32_t>(INT32_MIN), -1.0f);
  EXPECT_EQ(sample_to_float<float>(NaN), 0.0f);
  EXPECT_EQ(sample_to_float<float>(-Inf), 0.0f);
}

TEST(DeviceSampleFormats, WritingSaturatesAndZeroesNonFinite) {
  struct Case {
    float x;
    int16_t i16;
    uint16_t u16;
    uint8_t u8;
    int32_t i32;
    float f32;
  };
  const Case cases[] = {
      {0.0f, 0, 32768, 128, 0, 0.0f},
      {0.5f, 16384, 49152, 192, 1073741824, 0.5f},
      {-1.0f, -32768, 0, 0, INT32_MIN, -1.0f},
      {1.0f, 32767, 65535, 255, INT32_MAX, 1.0f},
      {2.5f, 32767, 65535, 255, INT32_MAX, 2.5f},         // f32 stays unclamped
      {-0.99999f, -32767, 1, 1, -2147462173, -0.99999f},  // truncated toward zero
      {NaN, 0, 32768, 128, 0, 0.0f},
      {Inf, 0, 32768, 128, 0, 0.0f},
      {-Inf, 0, 32768, 128, 0, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_sample<int16_t>(c.x), c.i16) << c.x;
    EXPECT_EQ(float_to_sample<uint16_t>(c.x), c.u16) << c.x;
    EXPECT_EQ(float_to_sample<uint8_t>(c.x), c.u8) << c.x;
    EXPECT_NEAR(float_to_sample<int32_t>(c.x), c.i32, 128) << c.x;
    EXPECT_EQ(float_to_sample<float>(c.x), c.f32) << c.x;
  }
  EXPECT_EQ(to_record_i16(NaN), 0);
  EXPECT_EQ(to_record_i16(3.0f), 32767);
  EXPECT_EQ(to_record_i16(-3.0f), -32767);
}

struct FakeRig {
  FakeRig() {
    host.inputs = {{{"Built-in Mic", "Fake:mic"}, {48000, 2, SampleFormat::I16, 0}},
                   {{"USB Headset", "Fake:usb"}, {44100, 1, SampleFormat::F32, 0}}};
    host.outputs = {{{"Speakers", "Fake:spk"}, {48000, 2, SampleFormat::I16, 0}}};
    host.default_input = "Fake:mic";
    host.default_output = "Fake:spk";
  }
  FakeHost host;
  std::shared_ptr<pipeline::PipelineStats> stats = std::make_shared<pipeline::PipelineStats>();
};

TEST(DeviceMicrophone, OpenOrderAndRefusals) {
  FakeRig rig;
  unsetenv("ZARNU_NO_CAPTURE_HEADROOM");
  auto m = open_microphone(rig.host, rig.host.inputs[0].endpoint, rig.host.inputs[0].config,
                           rig.stats, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(rig.host.open_log, (std::vector<std::string>{"input Fake:mic 48000 4800"}));

  // A 44,100 Hz device refusing 48,000: both 48,000 attempts, then 44,100 with its ring.
  rig.host.open_log.clear();
  rig.host.refuse = [](Direction, const Endpoint&,
                       const StreamConfig& c) -> std::optional<std::string> {
    if (c.rate == 48000) return "rate refused";
    return std::nullopt;
  };
  auto usb = open_microphone(rig.host, rig.host.inputs[1].endpoint, rig.host.inputs[1].config,
                             rig.stats, nullptr);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->rate, 44100u);
  EXPECT_EQ(usb->ring.capacity(), 11025u);
  EXPECT_EQ(rig.host.open_log,
            (std::vector<std::string>{"input Fake:usb 48000 4800", "input Fake:usb 48000 0",
                                      "input Fake:usb 44100 4410"}));

  setenv("ZARNU_NO_CAPTURE_HEADROOM", "1", 1);
  rig.host.open_log.clear();
  rig.host.refuse = [](Direction, const Endpoint&,
                       const StreamConfig&) -> std::optional<std::string> { return "busy"; };
  auto refused = open_microphone(rig.host, rig.host.inputs[0].endpoint, rig.host.inputs[0].config,
                                 rig.stats, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "audio device error: could not open input stream: busy");
  EXPECT_EQ(rig.host.open_log, (std::vector<std::string>{"input Fake:mic 48000 0"}));
  unsetenv("ZARNU_NO_CAPTURE_HEADROOM");

  auto odd = rig.host.inputs[0].config;
  odd.format = SampleFormat::Unknown;
  auto unknown = open_microphone(rig.host, rig.host.inputs[0].endpoint, odd, rig.stats, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "audio device error: unsupported input sample format unknown");
}

TEST(DeviceMicrophone, DownMixesAndCountsOverruns) {
  FakeRig rig;
  auto m = open_microphone(rig.host, rig.host.inputs[0].endpoint, rig.host.inputs[0].config,
                           rig.stats, nullptr);
  ASSERT_TRUE(m);
  auto stream = rig.host.last(Direction::Input);
  const std::vector<int16_t> stereo{16384, -16384, 16384, 16384};
  stream->deliver(stereo.data(), stereo.size());
  std::array<float, 2> got{};
  ASSERT_EQ(m->ring.pop(got), 2u);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[1], 0.5f);
  // 250 ms fill the ring; every later chunk loses its tail and counts one overrun.
  std::vector<int16_t> big(2 * 12000, 0);
  stream->deliver(big.data(), big.size());
  EXPECT_EQ(rig.stats->overruns.load(), 0u);
  stream->deliver(big.data(), 2 * 480);
  EXPECT_EQ(rig.stats->overruns.load(), 1u);
  EXPECT_EQ(rig.stats->mic_callbacks.load(), 3u);
}

TEST(DeviceOutput, StarvedRingFadesTheLastSample) {
  auto stats = std::make_shared<pipeline::PipelineStats>();
  auto [producer, consumer] = make_ring<float>(1000);
  OutputCallback cb;
  cb.stats = stats;
  cb.ring = std::move(consumer);
  cb.channels = 2;
  std::vector<float> first(100, 0.5f);
  producer.push(first);
  std::vector<float> out(2 * 300);
  on_output_data<float>(cb, out.data(), out.size());
  // 100 ring samples, then the fade of the previous chunk's last sample (0 at the start).
  EXPECT_EQ(out[2 * 99], 0.5f);
  EXPECT_EQ(out[2 * 100], 0.0f);
  EXPECT_EQ(stats->output_underruns.load(), 1u);

  cb.last = 0.5f;
  on_output_data<float>(cb, out.data(), out.size());
  EXPECT_FLOAT_EQ(out[0], 0.5f * 95.0f / 96.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5f * 95.0f / 96.0f);  // every channel
  EXPECT_FLOAT_EQ(out[2 * 1], 0.5f * 94.0f / 96.0f);
  EXPECT_EQ(out[2 * 95], 0.0f);
  EXPECT_EQ(out[2 * 299], 0.0f);
  EXPECT_EQ(stats->output_underruns.load(), 2u);
  EXPECT_EQ(stats->last_output_callback_frames.load(), 300u);

  // Integer formats get the same samples, converted.
  OutputCallback i16;
  i16.stats = stats;
  auto [p2, c2] = make_ring<float>(16);
  i16.ring = std::move(c2);
  std::vector<float> loud{2.0f, NaN, -0.5f};
  p2.push(loud);
  std::vector<int16_t> pcm(3);
  on_output_data<int16_t>(i16, pcm.data(), pcm.size());
  EXPECT_EQ(pcm, (std::vector<int16_t>{32767, 0, -16384}));
}

TEST(DeviceStreamErrors, XrunVersusGone) {
  struct Case {
    StreamErrorKind kind;
    int direction;
    bool logged, failed;
  };
  for (Case c :
       {Case{StreamErrorKind::Xrun, 0, false, false}, Case{StreamErrorKind::Xrun, 1, false, false},
        Case{StreamErrorKind::DeviceChanged, 1, true, false},
        Case{StreamErrorKind::PriorityRefused, 0, true, false},
        Case{StreamErrorKind::Other, 0, true, true}}) {
    pipeline::PipelineStats s;
    EXPECT_EQ(note_stream_error(s, {c.kind, "x"}, c.direction), c.logged);
    EXPECT_EQ(s.stream_errors.load(), 1u);
    EXPECT_EQ(s.device_failed.load(), c.failed);
    const bool xrun = c.kind == StreamErrorKind::Xrun;
    EXPECT_EQ(s.mic_xruns.load(), xrun && c.direction == 0 ? 1u : 0u);
    EXPECT_EQ(s.output_xruns.load(), xrun && c.direction == 1 ? 1u : 0u);
  }
}

TEST(DeviceChoice, ByNameOrDefault) {
  FakeRig rig;
  std::vector<Endpoint> inputs;
  for (auto& d : rig.host.inputs) inputs.push_back(d.endpoint);
  EXPECT_EQ(find_device(inputs, "usb", std::nullopt, AudioError::no_input())->id, "Fake:usb");
  EXPECT_EQ(find_device(inputs, "", std::nullopt, AudioError::no_input())->id, "Fake:mic");
  EXPECT_EQ(find_device(inputs, "nothing \"here\"", std::nullopt, AudioError::no_input())
                .error()
                .display(),
            "no device matching \"nothing \\\"here\\\"\"");
  EXPECT_EQ(
      find_device(inputs, std::nullopt, std::nullopt, AudioError::no_input()).error().display(),
      "no input device (microphone) found");
  EXPECT_EQ(find_device(inputs, std::nullopt, inputs[1], AudioError::no_input())->id, "Fake:usb");
}

TEST(DeviceOutputPath, SpeakersOnlyAndTheMicrophoneAfterThePipeline) {
  setenv("ZARNU_NO_MMCSS", "1", 1);
  struct Case {
    MicSourceChoice source;
    std::size_t streams;
    std::string label;
  };
  std::vector<Case> cases;
  cases.push_back({mic_source::None{}, 1, "none (speakers only)"});
  cases.push_back({mic_source::Device{}, 2, "Built-in Mic"});
  cases.push_back({mic_source::Echo{120, -6.0f, false}, 1, "echo of our output, 120 ms, -6 dB"});
  for (auto& c : cases) {
    FakeRig rig;
    auto [sender, receiver] = command_channel<pipeline::PipelineCommand>();
    DeviceChoice choice;
    choice.microphone = c.source;
    auto opened =
        open_output_path(rig.host, choice, std::nullopt, nullptr, rig.stats, std::move(receiver));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(rig.host.streams.size(), c.streams);
    EXPECT_EQ(opened->mic_label, c.label);
    for (auto& s : rig.host.streams) EXPECT_TRUE(s->started);
    EXPECT_EQ(opened->output_format, "i16");
    opened->running->store(false);
    opened->pipeline_wake->wake();
    opened->pipeline_thread.join();
  }
  // An output device of a format we do not write is refused at once.
  FakeRig rig;
  rig.host.outputs[0].config.format = SampleFormat::Unknown;
  auto [sender, receiver] = command_channel<pipeline::PipelineCommand>();
  auto refused = open_output_path(rig.host, DeviceChoice{}, std::nullopt, nullptr, rig.stats,
                                  std::move(receiver));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "audio device error: unsupported output sample format unknown");
  EXPECT_TRUE(rig.host.open_log.empty());
}

}  // namespace
}  // namespace zarnu::audio::device
