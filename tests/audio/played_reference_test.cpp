// The echo canceller's far end as the speaker plays it: the alignment of the played history
// to the microphone from the devices' marks, how it holds by the sample counts (and when it
// is found again), and a whole pipeline on simulated devices whose speaker queue wanders and
// whose reported latencies jitter, where the canceller must still take the echo out.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/device.hpp"
#include "audio/synthetic_talker.hpp"
#include "pipeline_fixture.hpp"

namespace zarnu::audio::test {
namespace {

using played::PlayedReference;
using played::SteadyTime;

constexpr uint32_t RATE = 48000;

SteadyTime at_sample(double s) {
  return SteadyTime(std::chrono::seconds(1000)) +
         std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9 / RATE));
}

struct Bench {
  std::shared_ptr<played::DeviceTimeline> timeline = std::make_shared<played::DeviceTimeline>();
  SampleProducer tap;
  std::optional<PlayedReference> ref;
  Bench() {
    auto [p, c] = make_ring<float>(48000);
    tap = std::move(p);
    ref.emplace(std::move(c), timeline);
  }
  // Plays `n` samples numbered from `from` (sample i has the value i).
  void play(uint64_t from, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
    tap.push(v);
  }
  // One update with the marks placing speaker index `out` and microphone index `in` at the
  // same moment (offset = out − in).
  // `fits`: the canceller removes the echo.
  void mark(uint64_t out, uint64_t in, double jitter_samples = 0.0, bool fits = false) {
    timeline->output.mark(out, at_sample(10'000.0 + jitter_samples), RATE);
    timeline->input.mark(in, at_sample(10'000.0), RATE);
    ref->update(fits);
  }
};

TEST(PlayedReference, TakesWhatWasHeardWhileTheMicrophoneRecorded) {
  Bench b;
  b.play(0, 9600);
  Frame f{};
  b.ref->update();
  EXPECT_FALSE(b.ref->frame_for(0, f)) << "no marks yet";
  for (std::size_t i = 0; i + 1 < PlayedReference::FIRST; ++i) b.mark(5000, 2000);
  EXPECT_FALSE(b.ref->frame_for(0, f)) << "too few marks for a median";
  b.mark(5000, 2000);
  ASSERT_EQ(b.ref->offset(), 3000);
  ASSERT_TRUE(b.ref->frame_for(1000, f));
  EXPECT_EQ(f[0], 4000.0f);
  EXPECT_EQ(f[479], 4479.0f);

  // Samples not played yet are silence; so are those older than the history.
  ASSERT_TRUE(b.ref->frame_for(9600 - 3000 - 100, f));
  EXPECT_EQ(f[99], 9599.0f);
  EXPECT_EQ(f[100], 0.0f);
  for (uint64_t at = 9600; at < 9600 + PlayedReference::HISTORY + 1000; at += 4800) {
    b.play(at, 4800);
    b.ref->update();
  }
  ASSERT_TRUE(b.ref->frame_for(0, f));
  EXPECT_EQ(f[0], 0.0f);
}

TEST(PlayedReference, HoldsStillOnceFoundAndMovesOnlyAfterABreakOrALongDisagreement) {
  // Each case: the offset is found at 3000 from the first second's jittering marks; then
  // (after a break of one stream, if any) the marks place speaker index `out` at
  // microphone index `in` `times` times, while the canceller removes the echo for the
  // first `fitting` of them.
  enum Break { NONE, SPEAKER, MICROPHONE };
  struct Case {
    const char* what;
    Break brk;
    uint64_t out, in;
    int times;
    int64_t expected;
    int fitting = 0;
  };
  const Case cases[] = {
      {"a 5 ms step, 3 s long, is jitter to the count", NONE, 5240, 2000, 300, 3000},
      {"a 25 ms step for 1.5 s is not followed yet", NONE, 6200, 2000, 150, 3000},
      {"a 25 ms step for 3 s is followed", NONE, 6200, 2000, 300, 4200},
      {"not while the echo is removed", NONE, 6200, 2000, 300, 3000, 300},
      {"at once when the echo stops being removed", NONE, 6200, 2000, 301, 4200, 300},
      {"a speaker xrun's jump also while the echo is removed", SPEAKER, 5240, 2000, 10, 3240, 10},
      {"after a speaker xrun the speaker's 5 ms jump is followed", SPEAKER, 5240, 2000, 10, 3240},
      {"after a microphone xrun the microphone's jump is followed", MICROPHONE, 5000, 1760, 10,
       3240},
      {"a microphone xrun moves nothing when the microphone did not jump", MICROPHONE, 5240, 2000,
       150, 3000},
  };
  const double jitter[] = {0, 72, -72, 30, -50, 60, -10, 0, 72, -72, 40, -40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    for (int round = 0; round < 10; ++round)
      for (double j : jitter) b.mark(5000, 2000, j);
    ASSERT_TRUE(b.ref->held());
    ASSERT_EQ(b.ref->offset(), 3000);
    if (c.brk == SPEAKER) b.timeline->output_breaks.fetch_add(1);
    if (c.brk == MICROPHONE) b.timeline->input_breaks.fetch_add(1);
    for (int i = 0; i < c.times; ++i) b.mark(c.out, c.in, 0.0, i < c.fitting);
    EXPECT_EQ(b.ref->offset(), c.expected);
  }

  // Played samples the full tap ring lost keep their places as silence.
  Bench b;
  b.timeline->played_dropped.store(480);
  b.ref->update();
  EXPECT_EQ(b.ref->played(), 480u);
}

TEST(PlayedReference, ASpeakerXrunMovesTheOffsetByTheSpeakersJumpAloneWhileTheMicrophoneJitters) {
  Bench b;
  const double jitter[] = {0, 144, -144, 60, -100, 120, -20, 0, 144, -144, 80, -80};
  std::size_t n = 0;
  double wander = 0.0;
  // The microphone's marks jitter by up to 3 ms and wander, the speaker's not at all.
  auto mark = [&](uint64_t out) {
    b.timeline->output.mark(out, at_sample(10'000.0), RATE);
    b.timeline->input.mark(2000, at_sample(10'000.0 + wander + jitter[n++ % std::size(jitter)]),
                           RATE);
    b.ref->update();
  };
  for (std::size_t i = 0; i < PlayedReference::WINDOW; ++i) mark(5000);
  ASSERT_TRUE(b.ref->held());
  ASSERT_EQ(b.ref->offset(), 3000);
  b.timeline->output_breaks.fetch_add(1);
  wander = 96.0;
  for (std::size_t i = 0; i < PlayedReference::FIRST; ++i) mark(5480);
  EXPECT_EQ(b.ref->offset(), 3480);
  EXPECT_EQ(b.ref->last_alignment(), played::Alignment::Break);
  for (std::size_t i = 0; i < 3 * PlayedReference::WINDOW; ++i) mark(5480);
  EXPECT_EQ(b.ref->offset(), 3480);
}

TEST(PlayedReference, SamplesTheFullMicrophoneRingLostMoveTheOffsetWhereTheyWereLost) {
  Bench b;
  b.play(0, 9600);
  for (std::size_t i = 0; i < PlayedReference::FIRST; ++i) b.mark(5000, 2000);
  ASSERT_EQ(b.ref->offset(), 3000);

  device::MicCallback mic;
  mic.stats = std::make_shared<pipeline::PipelineStats>();
  auto [ring, taken] = make_ring<float>(1000);
  mic.ring = std::move(ring);
  mic.timeline = b.timeline;
  const std::vector<float> block(480, 0.5f);
  for (int i = 0; i < 3; ++i) device::on_microphone_data<float>(mic, block.data(), block.size());
  EXPECT_EQ(mic.pushed, 1000u) << "440 recorded samples found no room";
  std::vector<float> sink(1000);
  taken.pop(sink);
  device::on_microphone_data<float>(mic, block.data(), block.size());
  EXPECT_EQ(mic.pushed, 1480u);

  ASSERT_TRUE(b.ref->update());
  EXPECT_EQ(b.ref->last_alignment(), played::Alignment::MicrophoneLost);
  EXPECT_EQ(b.ref->offset(), 3440);
  // Microphone samples before index 1000 were recorded before the loss.
  Frame f{};
  ASSERT_TRUE(b.ref->frame_for(760, f));
  EXPECT_EQ(f[0], 3760.0f);
  EXPECT_EQ(f[239], 3999.0f);
  EXPECT_EQ(f[240], 4440.0f);
  ASSERT_TRUE(b.ref->frame_for(1000, f));
  EXPECT_EQ(f[0], 4440.0f);
  // The marks taken after the loss agree with the count: nothing moves.
  for (std::size_t i = 0; i < 2 * PlayedReference::WINDOW; ++i) b.mark(5440, 2000);
  EXPECT_EQ(b.ref->offset(), 3440);
}

// Simulated devices in virtual time, sample-exact: the speaker hears the written sample w
// at device sample w + LATENCY; the server asks for data in uneven pieces, so the output
// ring and the speaker queue wander by tens of milliseconds. The microphone hears the
// speaker 40 ms later at −10 dB and hands its samples over in uneven pieces too.
struct DeviceWorld {
  static constexpr int64_t LATENCY = 960;     // speaker queue at the start: 20 ms
  static constexpr int64_t ACOUSTIC = 1920;   // 40 ms from speaker to microphone
  static constexpr float ECHO_GAIN = 0.316f;  // −10 dB

  DeviceWorld() {
    stats->base = clock.t;
    auto [s, r] = command_channel<pipeline::PipelineCommand>();
    sender = std::move(s);
    auto [out_p, out_c] = make_ring<float>(12000);
    auto [mic_p, mic_c] = make_ring<float>(12000);
    auto [tap_p, tap_c] = make_ring<float>(48000);
    auto timeline = std::make_shared<played::DeviceTimeline>();

    speaker.stats = stats;
    speaker.ring = std::move(out_c);
    speaker.timeline = timeline;
    speaker.played = std::move(tap_p);
    microphone.stats = stats;
    microphone.ring = std::move(mic_p);
    microphone.timeline = timeline;

    pipeline::PipelineParts parts;
    // As the client runs a device microphone: drift control, six frames of prefill.
    parts.drift = pipeline::DriftState::setup(true, RATE);
    parts.output_resampler.emplace(*resample::Resampler::adjustable(RATE, RATE));
    out_p.push(std::vector<float>(6 * 480, 0.0f));
    parts.commands = std::move(r);
    parts.source = pipeline::source::Device{std::move(mic_c), std::nullopt};
    parts.stats = stats;
    parts.running = std::make_shared<std::atomic<bool>>(true);
    parts.output = std::move(out_p);
    auto [pp, pc] = packet::PacketRing::create();
    parts.outgoing.emplace(std::move(pp));
    outgoing.emplace(std::move(pc));
    parts.played.emplace(std::move(tap_c), timeline);
    auto built = pipeline::build_pipeline(std::move(parts), &clock);
    EXPECT_TRUE(built.has_value());
    p = std::move(*built);

    auto [far_p, far_c] = make_ring<float>(48000);
    far = std::move(far_p);
    sender.send(
        pipeline::command::MessagePlayback{std::make_shared<SampleConsumer>(std::move(far_c))});
    auto [dbg_p, dbg_c] = make_ring<DebugFrame>(4096);
    debug = std::move(dbg_c);
    sender.send(
        pipeline::command::DebugFrameTap{std::make_shared<DebugFrameProducer>(std::move(dbg_p))});
    auto [sent_p, sent_c] = make_ring<float>(48000);
    sent_out = std::move(sent_c);
    p->chain->voice_note_tap = std::make_shared<SampleProducer>(std::move(sent_p));
  }

  // One 10 ms step of device time.
  void step() {
    // The far end talks into the mix.
    std::vector<float> voice(480);
    harness::synthetic_talker(talker, voice);
    for (float& x : voice) x *= far_gain;
    far.push(voice);
    said.insert(said.end(), voice.begin(), voice.end());

    // The server asks for uneven pieces, keeping 10 to 70 ms queued.
    static constexpr std::size_t PIECES[] = {480, 0, 1440, 480, 0, 0, 1920, 480, 960, 0};
    const int64_t queued = written + played_late + LATENCY - now;
    std::size_t ask = PIECES[steps % std::size(PIECES)];
    if (queued < 480) ask = std::max<std::size_t>(ask, 960);
    if (queued + static_cast<int64_t>(ask) > 3360) ask = 0;
    if (ask > 0) {
      std::vector<float> out(ask);
      const double error =
          jitter ? 48.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(steps) / 37.0)
                 : 0.0;
      platform::audio::CallbackTiming t{
          at_sample(static_cast<double>(written + played_late + LATENCY) + error)};
      device::on_output_data<float>(speaker, out.data(), out.size(), t);
      heard.insert(heard.end(), out.begin(), out.end());
      written += static_cast<int64_t>(ask);
    }

    // The microphone records device samples [now, now + 480), the near talker with them.
    std::vector<float> own(480, 0.0f);
    if (near_gain > 0.0f) {
      harness::synthetic_talker(near_talker, own);
      for (float& x : own) x *= near_gain;
    }
    for (int64_t s = now; s < now + 480; ++s) {
      const int64_t h = s - LATENCY - ACOUSTIC;
      const float echo = h >= 0 && h < static_cast<int64_t>(heard.size())
                             ? heard[static_cast<std::size_t>(h)]
                             : 0.0f;
      recorded.push_back(echo * echo_gain + own[static_cast<std::size_t>(s - now)] +
                         1e-4f * std::sin(static_cast<float>(s) * 0.37f));
    }
    now += 480;
    // Uneven pieces, and every 2.5 s a stall of 60 ms (a busy machine): the speaker ring
    // runs dry and the drift control moves its target.
    static constexpr std::size_t MIC_PIECES[] = {480, 960, 0, 480, 1440, 0, 0, 480};
    std::size_t want = MIC_PIECES[steps % std::size(MIC_PIECES)];
    if (steps % 250 >= 244) want = 0;
    const std::size_t n = std::min<std::size_t>(want, recorded.size() - delivered);
    if (n > 0) {
      platform::audio::CallbackTiming t{
          at_sample(static_cast<double>(delivered) + reported_latency_error() + mic_mark_step)};
      device::on_microphone_data<float>(microphone, recorded.data() + delivered, n, t);
      delivered += n;
    }
    clock.t = stats->base + std::chrono::nanoseconds(now * 1'000'000'000 / RATE);
    while (pipeline::run_pass(*p) != pipeline::Pass::Parked) {
    }
    while (outgoing->pop()) {
    }
    std::vector<float> out(4800);
    for (std::size_t n; (n = sent_out.pop(std::span<float>(out))) > 0;)
      sent.insert(sent.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    ++steps;
  }

  // The speaker ran dry for `samples`: it played silence, and everything written after
  // stands that much later. The server tells of the xrun.
  void speaker_xrun(int64_t samples) {
    heard.insert(heard.end(), static_cast<std::size_t>(samples), 0.0f);
    played_late += samples;
    speaker.timeline->output_breaks.fetch_add(1);
  }

  // With `jitter`, how far off the microphone's reported latency is, in samples: a
  // wander of ±4 ms that moves a second's median by milliseconds, a faster one and noise.
  double reported_latency_error() {
    if (!jitter) return 0.0;
    noise = noise * 1664525u + 1013904223u;
    const double white = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 3.0;
    const double t = static_cast<double>(steps);
    return 48.0 * (4.0 * std::sin(2.0 * std::numbers::pi * t / 170.0) +
                   2.0 * std::sin(2.0 * std::numbers::pi * t / 23.0) + white);
  }

  // Echo removed over the debug frames since the last call, in dB.
  double echo_removed_db() {
    double mic = 0.0, out = 0.0;
    DebugFrame d;
    while (debug.pop(std::span<DebugFrame>(&d, 1)) == 1) {
      for (int16_t x : d.microphone) mic += double(x) * double(x);
      for (int16_t x : d.canceller_output) out += double(x) * double(x);
    }
    return 10.0 * std::log10((mic + 1.0) / (out + 1.0));
  }

  VirtualClock clock;
  std::shared_ptr<pipeline::PipelineStats> stats = std::make_shared<pipeline::PipelineStats>();
  CommandSender<pipeline::PipelineCommand> sender;
  std::unique_ptr<pipeline::Pipeline> p;
  std::optional<packet::PacketConsumer> outgoing;
  device::OutputCallback speaker;
  device::MicCallback microphone;
  SampleProducer far;
  DebugFrameConsumer debug;
  harness::SyntheticTalker talker =
      harness::SyntheticTalker::create(140.0f, harness::TalkerForm::Voice);
  harness::SyntheticTalker near_talker =
      harness::SyntheticTalker::create(210.0f, harness::TalkerForm::Voice);
  float far_gain = 0.5f;
  float echo_gain = ECHO_GAIN;
  float near_gain = 0.0f;   // the near talker's scale; 0: silent
  double mic_mark_step = 0.0;  // samples the microphone's reported latency is off by
  std::vector<float> heard, recorded;
  std::vector<float> said;  // the far end's voice, as it went into the mix
  std::vector<float> sent;  // the microphone chain's output, as it went to the encoder
  SampleConsumer sent_out;
  int64_t written = 0, now = 0, played_late = 0;
  std::size_t delivered = 0;
  uint64_t steps = 0;
  bool jitter = false;
  uint32_t noise = 1;
};

// Mean power of `x` over samples [from, to), in dB.
double power_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * double(x[i]);
  return 10.0 * std::log10(sum / double(std::max<std::size_t>(to - std::min(from, to), 1)) + 1e-30);
}

// The far end's speaking level: its mean power over the 10 ms frames above −50 dB.
double talking_db(const std::vector<float>& x) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t f = 0; f + 480 <= x.size(); f += 480)
    if (power_db(x, f, f + 480) > -50.0) {
      for (std::size_t i = f; i < f + 480; ++i) sum += double(x[i]) * double(x[i]);
      n += 480;
    }
  return 10.0 * std::log10(sum / double(std::max<std::size_t>(n, 1)) + 1e-30);
}

// The loudest 100 ms of what was sent in samples [from, to), against the far end's level.
double loudest_sent_db(const DeviceWorld& w, std::size_t from, std::size_t to) {
  double worst = -200.0;
  for (std::size_t t = from; t + 4800 <= std::min(to, w.sent.size()); t += 480)
    worst = std::max(worst, power_db(w.sent, t, t + 4800));
  return worst - talking_db(w.said);
}

TEST(PlayedReference, TheCancellerTakesTheEchoOutWhileTheSpeakerQueueWanders) {
  DeviceWorld world;
  for (int i = 0; i < 800; ++i) world.step();  // 8 s to converge
  world.echo_removed_db();
  for (int i = 0; i < 700; ++i) world.step();
  const double removed = world.echo_removed_db();
  EXPECT_GE(removed, 25.0);
  ASSERT_TRUE(world.p->played.has_value());
  EXPECT_TRUE(world.p->played->offset().has_value());
}

// PulseAudio's reported latencies jitter by milliseconds; the delay the canceller sees must
// not follow them.
TEST(PlayedReference, TheEchoReferenceHoldsStillWhileTheReportedLatencyJitters) {
  DeviceWorld world;
  world.jitter = true;
  for (int i = 0; i < 800; ++i) world.step();
  world.echo_removed_db();
  ASSERT_TRUE(world.p->played.has_value());
  const auto offset = world.p->played->offset();
  ASSERT_TRUE(offset.has_value());
  int moves = 0;
  for (int i = 0; i < 700; ++i) {
    world.step();
    if (world.p->played->offset() != offset) ++moves;
  }
  EXPECT_EQ(moves, 0);
  EXPECT_GE(world.echo_removed_db(), 25.0);
}

// While the canceller is young the far end's first words must not come back, with exact
// and with jittering marks.
TEST(PlayedReference, TheFirstWordsDoNotComeBack) {
  for (const bool jitter : {false, true}) {
    SCOPED_TRACE(jitter ? "jittering marks" : "exact marks");
    DeviceWorld w;
    w.jitter = jitter;
    for (int i = 0; i < 300; ++i) w.step();
    EXPECT_LE(loudest_sent_db(w, 0, w.sent.size()), -30.0);
  }
}

// Without an echo path (headphones) the near talker is not held down for long while the
// far end talks: the canceller never shows a fit, and after its first seconds stops trying.
TEST(PlayedReference, WithoutAnEchoTheNearTalkerPassesWhileTheFarEndTalks) {
  DeviceWorld w;
  w.echo_gain = 0.0f;
  w.near_gain = 0.5f;
  for (int i = 0; i < 500; ++i) w.step();
  const std::size_t from = w.sent.size();
  const std::size_t own = w.recorded.size();
  for (int i = 0; i < 300; ++i) w.step();
  const double near_db = power_db(w.recorded, own, w.recorded.size());
  EXPECT_NEAR(power_db(w.sent, from, w.sent.size()), near_db, 3.0);
}

// After a speaker xrun the reference follows the speaker's jump from jittering marks (a
// first estimate, and a second later a refined one); the echo must stay down, and be back
// where it was within half a second.
TEST(PlayedReference, AfterASpeakerXrunTheEchoStaysDown) {
  for (const int64_t xrun : {480, 1440, 4800}) {
    SCOPED_TRACE(xrun);
    DeviceWorld w;
    w.jitter = true;
    for (int i = 0; i < 800; ++i) w.step();
    const double settled = loudest_sent_db(w, w.sent.size() - 3 * 48000, w.sent.size());
    const std::size_t at = w.sent.size();
    w.speaker_xrun(xrun);
    for (int i = 0; i < 500; ++i) w.step();
    EXPECT_LE(loudest_sent_db(w, at, w.sent.size()), -20.0);
    EXPECT_LE(loudest_sent_db(w, at + 24000, at + 3 * 48000), std::max(settled, -40.0));
  }
}

// The microphone's reported latency steps by 40 ms while the devices stand still, and then
// the near end talks over the far end: the canceller removed the echo before, so the
// reference must not move while both talk.
TEST(PlayedReference, DoubleTalkDoesNotMoveTheReferenceWhenTheMarksDisagree) {
  DeviceWorld w;
  w.jitter = true;
  for (int i = 0; i < 800; ++i) w.step();
  const auto offset = w.p->played->offset();
  ASSERT_TRUE(offset.has_value());
  w.mic_mark_step = 1920;
  for (int i = 0; i < 300; ++i) w.step();
  EXPECT_EQ(w.p->played->offset(), offset) << "the echo is removed: the marks are not followed";
  w.near_gain = 0.6f;
  for (int i = 0; i < 400; ++i) {
    w.step();
    ASSERT_EQ(w.p->played->offset(), offset) << "moved in double talk, step " << i;
  }
  w.near_gain = 0.0f;
  for (int i = 0; i < 300; ++i) w.step();
  EXPECT_EQ(w.p->played->offset(), offset);
  w.echo_removed_db();
  for (int i = 0; i < 300; ++i) w.step();
  EXPECT_GE(w.echo_removed_db(), 25.0);
}

}  // namespace
}  // namespace zarnu::audio::test
