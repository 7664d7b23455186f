// Who holds the devices and what that opens, keeps, reopens and releases: the users, the
// release grace, reuse, switching, speakers only and the retry schedule, on virtual time.
#include "support/log_capture.hpp"
#include "voice_engine/call_audio_fixture.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace cmd = commands::cmd;
namespace ev = commands::event;
namespace ms = audio::device::mic_source;

using CallAudioUse = AudioFixture;

// Drives the engine's device handling with commands and checks what it opened, which events it
// queued and which timers it set. Time stands still until a test calls advance, and the test then
// calls the matching due function itself, so a check can sit between a deadline passing and its
// effect. The refuse function decides which choices fail to open, while injected_failures makes
// opens fail before they reach the devices. Reading the events empties their queue, so an expected
// list covers what happened since the previous read.
const std::string MIC_ERROR = "no input device available";

// Covers the two helpers that the switching and fallback code depends on: the comparison that
// decides whether a request means other devices, and the step from a full choice to speakers only.
TEST(DeviceChoiceEquality, ComparesMicrophoneAndNamesOnly) {
  const auto base = devices("mic", "out");
  auto other_options = base;
  other_options.settings.bitrate = 24'000;
  // Bitrate and prefill now differ from base, yet the first case expects the two to be equal. A
  // change of options alone must not count as other devices.
  other_options.playback_prefill = 2;
  auto tone = base;
  tone.microphone = ms::Tone{440.0f};
  auto other_tone = base;
  // Same kind of source with another frequency, so the comparison has to look inside the tone and
  // not just at its type.
  other_tone.microphone = ms::Tone{880.0f};
  struct Case {
    DeviceChoice a, b;
    bool same;
  };
  const Case cases[] = {
      {base, other_options, true},
      {base, devices("mic", std::nullopt), false},
      {base, devices("other mic", "out"), false},
      {base, tone, false},
      {tone, tone, true},
      {tone, other_tone, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_devices(c.a, c.b), c.same);

  // Built from the choice with changed options, so the checks below can tell that the microphone
  // is dropped while the output name, the bitrate of 24,000 and the prefill of 2 carry over.
  auto variant = speakers_only_variant(other_options);
  ASSERT_TRUE(variant);
  EXPECT_TRUE(is_speakers_only(*variant));
  EXPECT_FALSE(variant->input_device);
  EXPECT_EQ(variant->output_device, "out");
  EXPECT_EQ(variant->settings.bitrate, 24'000u);
  EXPECT_EQ(variant->playback_prefill, 2u);
  // A choice that is already speakers only gives an empty result, not the same choice a second
  // time.
  EXPECT_FALSE(speakers_only_variant(*variant));
}

// Two timers run one after the other here. A stop at time T sets the monitor's end to T + 300 ms,
// and that end sets the release of the devices to T + 700 ms. Coming back before the first
// deadline cancels it without touching the devices.
TEST_F(CallAudioUse, LeavingAndReenteringTheSettingsPageKeepsTheDevicesOpen) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  // Without the monitor on, a stop request sets no timer.
  command(VoiceCmd{cmd::Monitor{std::nullopt}});
  EXPECT_FALSE(engine.audio.monitor_off_at);

  command(VoiceCmd{cmd::Monitor{settings_devices("mic", "out")}});
  ASSERT_EQ(opened.size(), 1u);
  // This read also empties the queue. The last check of the test therefore shows that nothing but
  // AudioStopped was sent in between, not even on coming back to the page.
  EXPECT_EQ(event_names(), (std::vector<std::string_view>{"AudioStarted"}));
  command(VoiceCmd{cmd::Monitor{std::nullopt}});
  EXPECT_EQ(engine.audio.monitor_off_at, now + 300ms);
  advance(100ms);
  command(VoiceCmd{cmd::Monitor{std::nullopt}});  // a pending release is not moved
  // The deadline was set at 300 ms and the clock has moved 100 ms since, so 200 ms remain. A
  // second stop that restarted the timer would give 300 ms here.
  EXPECT_EQ(engine.audio.monitor_off_at, now + 200ms);
  command(VoiceCmd{cmd::Monitor{settings_devices("mic", "out")}});
  EXPECT_FALSE(engine.audio.monitor_off_at);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(engine.audio.call_audio);
  EXPECT_TRUE(log.contains("audio owners event=MonitorOn change=Keep wanted_by=monitor"));

  // Leaving for good: the monitor ends after 0.3 s, the devices 0.4 s later.
  command(VoiceCmd{cmd::Monitor{std::nullopt}});
  advance(300ms);
  // Ends the monitor's use. The log says Stop, but at this point that only sets release_at, and
  // the devices are still open in the checks that follow.
  monitor_off_due(engine);
  EXPECT_TRUE(log.contains("audio owners event=MonitorOff change=Stop wanted_by=none"));
  EXPECT_EQ(engine.audio.release_at, now + 400ms);
  EXPECT_TRUE(engine.audio.call_audio);
  advance(400ms);
  release_due(engine);
  EXPECT_FALSE(engine.audio.call_audio);
  EXPECT_EQ(event_names(), (std::vector<std::string_view>{"AudioStopped"}));
}

// Closing the call leaves no user, which sets a release time but keeps the devices open. A new
// call with the same choice clears that time and takes over the open devices.
TEST_F(CallAudioUse, ACallThatComesBackWithinTheGraceReusesTheDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  command(VoiceCmd{cmd::CloseCallAudio{}});
  ASSERT_TRUE(engine.audio.release_at);
  // Half of the 400 ms grace, so the release is still pending when the call comes back.
  advance(200ms);
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  EXPECT_FALSE(engine.audio.release_at);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(log.contains("audio already open with these devices; reused"));
  // A release that was due anyway finds a user and changes nothing.
  release_due(engine);
  EXPECT_TRUE(engine.audio.call_audio);
}

// The devices in use belong to the call, and whether another choice may replace them depends on
// whether a peer is linked. The same request is made twice, first with a link and then without
// one.
TEST_F(CallAudioUse, LowerUsersRideOnTheCallsDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  add_link(5);
  // The monitor names another microphone on purpose. It is added as a user, but its choice does
  // not replace the call's.
  command(VoiceCmd{cmd::Monitor{settings_devices("other mic", "out")}});
  EXPECT_TRUE(log.contains("audio owners event=MonitorOn change=Keep wanted_by=both"));
  EXPECT_EQ(opened.size(), 1u);

  // Other devices for the call while a friend is linked: kept.
  command(VoiceCmd{cmd::CloseCallAudio{}});
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("other mic", "out")}});
  EXPECT_TRUE(log.contains("other devices requested while peers are connected; kept"));
  EXPECT_EQ(opened.size(), 1u);

  // Without links the same request reopens.
  engine.links.links.clear();
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("other mic", "out")}});
  EXPECT_TRUE(log.contains("audio reopening with other devices"));
  // The first entry is the call's original open, the second is the reopen. The kept requests above
  // added nothing to this list.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].choice.input_device, "other mic");
}

// The same sound is asked for twice. With nothing open, its own choice is opened, and during a
// call its choice is ignored.
TEST_F(CallAudioUse, AnEventSoundOpensTheDevicesOnlyWhenNothingElseHoldsThem) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  set_audio_use(engine, AudioUseEvent::CueOn, devices(std::nullopt, "alert speakers"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].choice.output_device, "alert speakers");
  // Called without waiting for the sound to end, as the test is about who holds the devices and
  // not about how long the cue lasts.
  cue_off_due(engine);
  advance(400ms);
  release_due(engine);
  EXPECT_FALSE(engine.audio.call_audio);

  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  set_audio_use(engine, AudioUseEvent::CueOn, devices(std::nullopt, "alert speakers"));
  EXPECT_TRUE(log.contains("audio owners event=CueOn change=Keep wanted_by=call"));
  // One open for the first sound and one for the call. The second sound added none.
  EXPECT_EQ(opened.size(), 2u);
}

// The call and the monitor both want devices that refuse to open. When the call leaves, the
// monitor is still a user with nothing open, and that change of users has to lead to a new try.
TEST_F(CallAudioUse, TheMonitorTakesOverWhenTheCallEndsWithoutDevices) {
  refuse = [](const DeviceChoice&) { return std::optional<std::string>("busy"); };
  command(VoiceCmd{cmd::Monitor{settings_devices("mic", "out")}});
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  // Lifted before the call closes, so that the try made by the closing succeeds.
  refuse = nullptr;
  // Earlier failed opens may already be in this list, so the test counts from here instead of
  // expecting a fixed total.
  const auto tried = attempts.size();
  command(VoiceCmd{cmd::CloseCallAudio{}});
  // One more try, made within the close command itself: the clock has not moved and no retry
  // function was called.
  EXPECT_EQ(attempts.size(), tried + 1);
  ASSERT_TRUE(engine.audio.call_audio);
  EXPECT_EQ(engine.audio.call_audio->choice.input_device, "mic");
}

// With three injected failures, the first open uses one, the retry after 500 ms the second and the
// retry after 2 s the third. The retry after a further 5 s then succeeds.
TEST_F(CallAudioUse, AFailedOpenRetriesOnItsSchedule) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  engine.audio.injected_failures = 3;
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  EXPECT_TRUE(attempts.empty());  // injected failures never reach the devices
  auto events_now = events();
  ASSERT_EQ(events_now.size(), 1u);
  EXPECT_EQ(std::get<ev::AudioFailed>(events_now[0].value).message,
            "Failed to get audio client: Cannot change thread mode after it is set. {}\n"
            "             (os error -2147417850) [ZARNU_DEV_AUDIO_FAIL]");

  // Each delay counts from the failure before it and not from the first one, because the loop
  // moves the clock to each due time before it retries.
  const Clock::duration delays[] = {500ms, 2s, 5s};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    // Fatal on purpose, as the next line dereferences the retry.
    ASSERT_TRUE(engine.audio.open_retry) << i;
    EXPECT_EQ(engine.audio.open_retry->due, now + delays[i]) << i;
    advance(delays[i]);
    open_retry_due(engine);
  }
  // Three opens failed but this line appears once. Later failures use the "still failing" wording,
  // so a long outage does not repeat the first message.
  EXPECT_EQ(log.count("audio failed to start"), 1u);
  EXPECT_TRUE(log.contains("audio still failing to start"));
  EXPECT_TRUE(log.contains("attempt=2"));
  EXPECT_TRUE(log.contains("audio open retry scheduled in_ms=5000"));
  EXPECT_TRUE(log.contains("audio devices open again failed_before=3"));
  EXPECT_EQ(event_names(), (std::vector<std::string_view>{"AudioStarted"}));  // no more failures
  EXPECT_FALSE(engine.audio.open_retry);
  // Success clears the count together with the retry, so a later failure does not carry on from
  // this series.
  EXPECT_EQ(engine.audio.open_failures, 0u);
}

// A retry is worth keeping only while somebody uses the devices. The first half sets one by hand
// with no user, the second lets a failed call set one and then ends the call.
TEST_F(CallAudioUse, AFailedOpenNobodyNeedsSchedulesNothingAndRetriesStopWithTheUsers) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  refuse = [](const DeviceChoice&) { return std::optional<std::string>("busy"); };
  // Due at once, so the missing user is what stops this retry and not the time.
  engine.audio.open_retry = AudioState::OpenRetry{now, devices("mic", "out")};
  open_retry_due(engine);  // nobody needs the devices: dropped
  EXPECT_TRUE(attempts.empty());
  EXPECT_FALSE(engine.audio.open_retry);

  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  ASSERT_TRUE(engine.audio.open_retry);
  command(VoiceCmd{cmd::CloseCallAudio{}});
  advance(400ms);
  // Nothing is open to close, yet the end of the grace still matters: after it, neither the retry
  // nor the failure count may be left.
  release_due(engine);
  EXPECT_FALSE(engine.audio.open_retry);
  EXPECT_EQ(engine.audio.open_failures, 0u);
  EXPECT_TRUE(log.contains("audio open retries stopped; nobody needs the devices"));
}

// The hold is counted in an object shared by the whole process. A hold that is not given back, or
// is taken twice, would therefore outlast this engine, so the count is checked after each step.
TEST_F(CallAudioUse, TheHoldAFailedOpenTookIsGivenBackWhenTheRetriesStop) {
  if (media::voice_boost_disabled()) GTEST_SKIP() << "ZARNU_NO_VOICE_BOOST is set";
  auto& shared = stream::boost::shared_process_raise();
  // Other code in the process may have a hold of its own, so the checks compare with this starting
  // count and not with zero.
  const auto before = shared.holders();
  refuse = [](const DeviceChoice&) { return std::optional<std::string>("busy"); };
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  EXPECT_NE(engine.audio.boost.kind, BoostHold::Kind::None);
  // The open failed and the hold is there anyway. It lasts while retries are pending.
  EXPECT_EQ(shared.holders(), before + 1);
  command(VoiceCmd{cmd::CloseCallAudio{}});
  advance(400ms);
  release_due(engine);
  EXPECT_EQ(engine.audio.boost.kind, BoostHold::Kind::None);
  EXPECT_EQ(shared.holders(), before);

  // An open audio keeps its hold across a switch and gives it back when it stops.
  refuse = nullptr;
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("other mic", "out")}});
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_NE(engine.audio.boost.kind, BoostHold::Kind::None);
  // Two opens have succeeded but the count is up by one, so the switch carried the hold over and
  // did not take a second.
  EXPECT_EQ(shared.holders(), before + 1);
  // Stops at once, without the release grace.
  stop_audio(engine);
  EXPECT_EQ(shared.holders(), before);
}

// Follows one call from the failed microphone through a failed retry to a working one. The engine
// opens the reduced choice but remembers the full one, which is what the retries and the
// comparison with later requests use.
TEST_F(CallAudioUse, AMissingMicrophoneLeavesTheCallOnSpeakersWithRetries) {
  test_support::LogCapture log("zarnu_client::voice::engine=debug");
  refuse = [](const DeviceChoice& c) {
    // Refuses a choice with a microphone and accepts its speakers-only form, which makes the
    // engine fall back.
    return is_speakers_only(c) ? std::nullopt : std::optional<std::string>(MIC_ERROR);
  };
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(is_speakers_only(opened[0].choice));
  EXPECT_TRUE(log.contains("the microphone failed to open; speakers only error=" + MIC_ERROR));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ev::AudioStarted>(got[0].value).devices[0], "none (speakers only)");
  EXPECT_EQ(std::get<ev::MicFailed>(got[1].value).error, MIC_ERROR);
  ASSERT_TRUE(engine.audio.speakers_only);
  // The remembered choice still names the microphone, although the opened one has none.
  EXPECT_EQ(engine.audio.speakers_only->input_device, "mic");
  EXPECT_EQ(engine.audio.mic_retry_at, now + 10s);
  // Nothing leaves without a microphone.
  auto sent = pipeline_commands(0);
  EXPECT_TRUE(std::get<pc::Silenced>(sent.back()).on);

  // The same choice again counts as the open devices.
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("mic", "out")}});
  // Compared with the reduced choice this request would look like other devices. It is compared
  // with the remembered one, so nothing reopens.
  EXPECT_EQ(opened.size(), 1u);

  advance(10s);
  mic_retry(engine);
  EXPECT_TRUE(log.contains("the microphone still fails to open error=" + MIC_ERROR));
  // A failed retry sets the next one 10 s after itself.
  EXPECT_EQ(engine.audio.mic_retry_at, now + 10s);

  refuse = nullptr;
  advance(10s);
  mic_retry(engine);
  EXPECT_TRUE(log.contains("the microphone opened; leaving speakers only"));
  // These are the events since the first failure was read, so they also show that the repeated
  // switch and the failed retry sent nothing more.
  EXPECT_EQ(event_names(),
            (std::vector<std::string_view>{"AudioStopped", "MicFailed", "AudioStarted"}));
  EXPECT_FALSE(engine.audio.speakers_only);
  EXPECT_FALSE(engine.audio.mic_retry_at);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].choice.input_device, "mic");
  sent = pipeline_commands(1);
  // In this start, Silenced comes just before the last command, hence the second index from the
  // end. It is off again because the microphone works.
  EXPECT_FALSE(std::get<pc::Silenced>(sent[sent.size() - 2]).on);
}

// Four switches in a row, each starting from the state the one before it left: a pending retry, a
// full success, a full failure and a microphone that fails alone.
TEST_F(CallAudioUse, SwitchingDevices) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  // A switch while a retry is pending changes only the retry's choice.
  engine.audio.injected_failures = 1;
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  const auto due = engine.audio.open_retry->due;
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("usb mic", "out")}});
  ASSERT_TRUE(engine.audio.open_retry);
  // The deadline stays put. Repeated switching can therefore neither delay the retry nor bring it
  // forward.
  EXPECT_EQ(engine.audio.open_retry->due, due);
  EXPECT_EQ(engine.audio.open_retry->devices.input_device, "usb mic");
  EXPECT_TRUE(attempts.empty());
  advance(500ms);
  open_retry_due(engine);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].choice.input_device, "usb mic");
  (void)events();

  // In a call the new devices open before the old ones close.
  add_link(5);
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("headset", "headset")}});
  EXPECT_TRUE(log.contains("switching the call to other devices input=headset output=headset"));
  // DevicesSwitched comes ahead of the stop and start pair, which sets a chosen switch apart from
  // audio that merely ended and began again.
  EXPECT_EQ(event_names(),
            (std::vector<std::string_view>{"DevicesSwitched", "AudioStopped", "AudioStarted"}));
  ASSERT_EQ(opened.size(), 2u);

  // New devices that do not open at all: the old ones go on, the user is told.
  refuse = [](const DeviceChoice&) { return std::optional<std::string>("gone"); };
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("broken", "broken")}});
  EXPECT_TRUE(log.contains("the new devices failed to open; kept the old ones error=gone"));
  auto got = events();
  // Just the notice: without a stop or start event, the running audio was never interrupted.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<ev::Notice>(got[0].value).text,
            "Audio: the chosen devices did not open (gone); still using the previous ones.");
  EXPECT_EQ(engine.audio.call_audio->choice.input_device, "headset");

  // A new microphone that fails while its speakers open: speakers only.
  refuse = [](const DeviceChoice& c) {
    return is_speakers_only(c) ? std::nullopt : std::optional<std::string>(MIC_ERROR);
  };
  command(VoiceCmd{cmd::SwitchDevices{settings_devices("broken mic", "headset")}});
  EXPECT_TRUE(log.contains("the new microphone failed to open; speakers only"));
  EXPECT_EQ(event_names(), (std::vector<std::string_view>{"DevicesSwitched", "AudioStopped",
                                                          "AudioStarted", "MicFailed"}));
  ASSERT_TRUE(engine.audio.speakers_only);
  // The failed microphone is remembered, not the headset that worked before, so the retry goes for
  // what the user chose last.
  EXPECT_EQ(engine.audio.speakers_only->input_device, "broken mic");
  EXPECT_EQ(engine.audio.mic_retry_at, now + 10s);
}

// The reopen is expected inside device_lost itself, with no grace and no retry delay, since the
// clock is never moved here.
TEST_F(CallAudioUse, ALostDeviceReopensTheSameChoice) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  device_lost(engine);  // nothing open: nothing happens
  EXPECT_TRUE(events().empty());
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices(std::nullopt, "out")}});
  add_link(5);
  (void)events();
  device_lost(engine);
  EXPECT_TRUE(log.contains("audio device lost; reopening wanted_by=call peers=1"));
  EXPECT_EQ(event_names(),
            (std::vector<std::string_view>{"AudioDeviceLost", "AudioStopped", "AudioStarted"}));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(same_devices(opened[0].choice, opened[1].choice));
}

// Each flag set below has been announced as on at some time, so stopping has to announce it as
// off. Otherwise a listener would go on showing someone as speaking after the audio has gone.
TEST_F(CallAudioUse, StoppingClearsTheAudioSideStateWithClosingEvents) {
  command(VoiceCmd{cmd::OpenCallAudio{settings_devices("mic", "out")}});
  auto& link = add_link(5);
  link.speaking = true;
  engine.audio.speaking = true;
  engine.audio.hears_speakers = true;
  engine.audio.reported_lag_ms = 80;
  engine.audio.echo_report = {true, 15};
  (void)events();
  stop_audio(engine);
  auto got = events();
  std::vector<std::string_view> names;
  for (const auto& e : got) names.push_back(e.name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"AudioStopped", "Speaking", "MicHearsSpeakers",
                                                  "EchoCancelling", "Speaking"}));
  // An empty user means the local speaker. The peer's own Speaking event carries its id and comes
  // last.
  EXPECT_EQ(std::get<ev::Speaking>(got[1].value), (ev::Speaking{std::nullopt, false}));
  EXPECT_EQ(std::get<ev::MicHearsSpeakers>(got[2].value), (ev::MicHearsSpeakers{0, false}));
  EXPECT_EQ(std::get<ev::Speaking>(got[4].value), (ev::Speaking{commands::UserId{5}, false}));
  EXPECT_FALSE(link.speaking);
  EXPECT_FALSE(engine.audio.echo_report.on);
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
