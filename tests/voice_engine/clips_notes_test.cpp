// Recording voice notes and playing voice messages on a scripted pipeline: the clip use of
// the devices, the rings and taps, the real recorder and player threads, the events, and
// the numbering that drops an old recording's or playback's late report.
#include <unistd.h>

#include "audio/ogg.hpp"
#include "support/log_capture.hpp"
#include "voice_engine/clips_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace ev = commands::event;
namespace ms = audio::device::mic_source;

using VoiceNotes = ClipFixture;
using VoiceMessages = ClipFixture;

// Records voice notes and plays voice messages with real worker threads, while the test stands in
// for the pipeline at the other end of the tap or ring. A start takes the clip use, hands the tap
// or ring to the pipeline and starts a thread, whose reports wait in a box until deliver_until
// passes them to the engine. Recordings and playbacks draw their generation from one counter, and
// a report counts only if its number is the current one. Both events and taken remove what they
// return, so a second read shows only what came later.
const DeviceChoice CHOICE = devices("mic", "out");

// Copies out the events of one kind in their order. A call to events empties the queue, so a test
// that needs two kinds has to keep the vector and filter it twice.
template <class T>
std::vector<T> events_of(const std::vector<VoiceEvent>& all) {
  std::vector<T> out;
  for (const auto& event : all)
    if (auto* e = std::get_if<T>(&event.value)) out.push_back(*e);
  return out;
}

// Moves the bytes into shared, constant ownership, so one message can be played several times
// through the same pointer.
std::shared_ptr<const std::vector<uint8_t>> shared(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Runs a whole recording, from the tap to a file that an outside tool accepts. The order matters:
// push the samples, wait until they are read, then finish, and only then deliver the result.
TEST_F(VoiceNotes, ARecordingIsAnOggOpusFileThatOpusinfoReads) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  record_voice_note(engine, CHOICE);
  ASSERT_TRUE(engine.clips.recording);
  EXPECT_EQ(engine.clips.recording->generation, 1u);
  EXPECT_TRUE(engine.audio.use.clip);
  EXPECT_TRUE(log.contains("voice note recording generation=1"));
  auto taps = taken<pc::VoiceNoteTap>(0);
  ASSERT_EQ(taps.size(), 1u);
  ASSERT_TRUE(taps[0].tap);

  // One second of the cleaned microphone; the recorder reads it all before it is told to
  // finish, so the length is exact.
  const auto samples = tone(48'000);
  // A partial push would shorten the recording and make the length check below fail for the wrong
  // reason.
  ASSERT_EQ(taps[0].tap->push(samples), samples.size());
  auto level = deliver_until<clip_note::NoteLevel>();
  EXPECT_EQ(level.generation, 1u);
  EXPECT_GT(level.db, -10.0f);
  // The recorder is done when less than 960 samples are left, which is 20 ms at 48 kHz. As 48,000
  // is exactly 50 times 960, nothing is left over. The loop gives up after about 10 s so that a
  // stuck recorder cannot hang the test.
  for (int i = 0; i < 5000 && taps[0].tap->fill() >= 960; ++i) std::this_thread::sleep_for(2ms);
  finish_voice_note(engine, NoteEnd::Keep);
  taps = taken<pc::VoiceNoteTap>(0);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_FALSE(taps[0].tap);  // the tap is off while the recorder ends

  auto result = deliver_until<clip_note::NoteResult>();
  EXPECT_EQ(result.generation, 1u);
  // The recording ends when its result is delivered, not when finishing is asked for.
  EXPECT_FALSE(engine.clips.recording);
  // Kept in a variable because both the level and the done events are looked up in it.
  const auto all = events();
  EXPECT_FALSE(events_of<ev::VoiceNoteLevel>(all).empty());
  const auto done = events_of<ev::VoiceNoteDone>(all);
  ASSERT_EQ(done.size(), 1u);
  const auto* recording = std::get_if<commands::VoiceNoteRecording>(&done[0].result);
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->length_ms, 1000u);
  EXPECT_FALSE(recording->automatic);
  EXPECT_FALSE(recording->waveform.empty());
  EXPECT_TRUE(log.contains("voice note recorded ms=1000 bytes=" +
                           std::to_string(recording->ogg.size()) + " auto=false"));
  // The clip use is given back; the devices go after the grace.
  EXPECT_FALSE(engine.audio.use.clip);
  EXPECT_TRUE(log.contains("audio owners event=ClipOff change=Stop wanted_by=none"));
  EXPECT_TRUE(engine.audio.release_at);

  // The process id keeps test runs at the same time from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zarnu-note-" + std::to_string(::getpid()) + ".opus");
  write_file(path, recording->ogg);
  const auto info = run_tool("opusinfo " + path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Channels: 1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Original sample rate: 48000 Hz"), std::string::npos) << info.output;
  // One second less the encoder's pre-skip.
  EXPECT_NE(info.output.find("Playback length: 0m:00.99"), std::string::npos) << info.output;
  // The engine's own reader has to accept the file too, not just the outside tool.
  EXPECT_TRUE(clip::voice_message_duration(recording->ogg));
}

TEST_F(VoiceNotes, ACancelledRecordingGivesOnlyTheLogLine) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  record_voice_note(engine, CHOICE);
  finish_voice_note(engine, NoteEnd::Cancel);
  // The recording still exists at this point, with 2 in its control value as the request to
  // cancel. It goes away when the thread's result has been delivered.
  EXPECT_EQ(engine.clips.recording->control->load(), 2u);
  auto result = deliver_until<clip_note::NoteResult>();
  EXPECT_TRUE(std::holds_alternative<clip::Cancelled>(result.outcome));
  EXPECT_TRUE(log.contains("voice note cancelled"));
  EXPECT_TRUE(events_of<ev::VoiceNoteDone>(events()).empty());
  EXPECT_FALSE(engine.clips.recording);
  EXPECT_FALSE(engine.audio.use.clip);
}

// The second call returns before it takes a number: the counter stays at 1, and neither another
// open nor another tap follows, although it names a different microphone.
TEST_F(VoiceNotes, ASecondStartWhileRecordingIsIgnored) {
  record_voice_note(engine, CHOICE);
  record_voice_note(engine, devices("other mic", "out"));
  EXPECT_EQ(engine.clips.recording->generation, 1u);
  EXPECT_EQ(engine.clips.clip_generation, 1u);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(taken<pc::VoiceNoteTap>(0).size(), 1u);
}

// Reports come from threads and can arrive after the next recording has begun. Taken at face
// value, a late result would end the new recording and give away its devices.
TEST_F(VoiceNotes, AReportOfAnOlderRecordingChangesNothing) {
  record_voice_note(engine, CHOICE);
  finish_voice_note(engine, NoteEnd::Cancel);
  deliver_until<clip_note::NoteResult>();
  record_voice_note(engine, CHOICE);
  ASSERT_TRUE(engine.clips.recording);
  EXPECT_EQ(engine.clips.recording->generation, 2u);
  events();

  // The first recording's outcome, late or twice: dropped, the new one records on.
  voice_note_result(engine, 1, clip::Failed{"late"});
  voice_note_result(engine, 1, clip::Recorded{});
  voice_note_level(engine, 1, -20.0f);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(engine.clips.recording);
  EXPECT_EQ(engine.clips.recording->generation, 2u);
  // Still 0, so the running recorder has been told neither to finish nor to cancel.
  EXPECT_EQ(engine.clips.recording->control->load(), 0u);
  EXPECT_TRUE(engine.audio.use.clip);
  // The same level with the current number gets through, which shows that the number alone decided
  // the cases above.
  voice_note_level(engine, 2, -20.0f);
  EXPECT_EQ(event_names(), (std::vector<std::string_view>{"VoiceNoteLevel"}));
}

TEST_F(VoiceNotes, AFailedRecorderIsReportedWithItsText) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  record_voice_note(engine, CHOICE);
  events();
  const uint64_t generation = engine.clips.recording->generation;
  // Tells the real thread to end. Its own outcome is never delivered here, and the failure passed
  // in next takes its place.
  finish_voice_note(engine, NoteEnd::Cancel);
  voice_note_result(engine, generation, clip::Failed{"opus encode: -3"});
  // Accepts the text with or without quotes, so the test does not depend on how the log formats a
  // value with spaces.
  EXPECT_TRUE(log.contains("voice note failed error=\"opus encode: -3\"") ||
              log.contains("voice note failed error=opus encode: -3"));
  const auto done = events_of<ev::VoiceNoteDone>(events());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::string>(done[0].result), "opus encode: -3");
  EXPECT_FALSE(engine.audio.use.clip);
}

// Where a start cannot go on, the user hears why and the clip use is given back.
TEST_F(VoiceNotes, AStartThatCannotGoOnEndsInAnEventAndGivesTheDevicesBack) {
  struct Case {
    bool devices_open;
    std::string expected;
  };
  const Case cases[] = {
      {false, "the microphone could not open"},
      {true, "could not record: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    engine.clips.refuse_threads.reset();
    refuse = nullptr;
    if (c.devices_open)
      engine.clips.refuse_threads = "Resource temporarily unavailable";
    else
      refuse = [](const DeviceChoice&) { return std::string("no device"); };
    record_voice_note(engine, CHOICE);
    const auto done = events_of<ev::VoiceNoteDone>(events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(std::get<std::string>(done[0].result), c.expected);
    EXPECT_FALSE(engine.clips.recording);
    EXPECT_FALSE(engine.audio.use.clip);
    if (c.devices_open) {
      auto taps = taken<pc::VoiceNoteTap>(opened.size() - 1);
      // The tap was sent before the thread was tried, so the failure has to take it back. Left in
      // place, the pipeline would feed a recording that does not exist.
      ASSERT_EQ(taps.size(), 2u);  // on, then off again
      EXPECT_FALSE(taps[1].tap);
    }
    // The refused open may leave a retry and a failure count behind, which would otherwise run
    // into the next case.
    engine.audio.open_retry.reset();
    engine.audio.open_failures = 0;
  }
}

// Devices that reopen while a note records or a message plays (a lost or stalled device)
// get the same tap and ring: the recording and the playback go on through the new pipeline
// instead of going silent on the stopped one.
TEST_F(VoiceNotes, ARecordingAndAPlaybackGoOnThroughReopenedDevices) {
  record_voice_note(engine, CHOICE);
  ASSERT_TRUE(engine.clips.recording);
  auto taps = taken<pc::VoiceNoteTap>(0);
  ASSERT_EQ(taps.size(), 1u);
  const auto tap = taps[0].tap;
  ASSERT_TRUE(tap);

  device_lost(engine);
  ASSERT_EQ(opened.size(), 2u);
  taps = taken<pc::VoiceNoteTap>(1);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].tap, tap) << "the new pipeline feeds the same recording";
  // What the new pipeline pushes reaches the recorder: one second from each pipeline.
  const auto samples = tone(48'000);
  // The only samples pushed in this test, so they account for the full 1000 ms checked below:
  // 48,000 at 48 kHz.
  ASSERT_EQ(tap->push(samples), samples.size());
  for (int i = 0; i < 5000 && tap->fill() >= 960; ++i) std::this_thread::sleep_for(2ms);
  finish_voice_note(engine, NoteEnd::Keep);
  // Finished: a reopen now hands the tap on no more.
  device_lost(engine);
  ASSERT_EQ(opened.size(), 3u);
  // The recording may still exist while its thread finishes, but it takes no more samples, so the
  // third pipeline gets no tap.
  EXPECT_TRUE(taken<pc::VoiceNoteTap>(2).empty());
  (void)deliver_until<clip_note::NoteResult>();
  const auto done = events_of<ev::VoiceNoteDone>(events());
  ASSERT_EQ(done.size(), 1u);
  const auto* recording = std::get_if<commands::VoiceNoteRecording>(&done[0].result);
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->length_ms, 1000u);

  const auto message = voice_message(400);
  play_voice_message(engine, "att-1", shared(message), CHOICE, 0);
  ASSERT_TRUE(engine.clips.playback);
  // The newest pipeline is the one in use, so its index comes from the count and does not depend
  // on whether playing had to open one.
  const std::size_t playing_on = opened.size() - 1;
  auto rings = taken<pc::MessagePlayback>(playing_on);
  ASSERT_EQ(rings.size(), 1u);
  const auto ring = rings[0].ring;
  ASSERT_TRUE(ring);
  device_lost(engine);
  // The reopen has added a pipeline, so the same expression now points one further.
  rings = taken<pc::MessagePlayback>(opened.size() - 1);
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0].ring, ring) << "the new pipeline plays the same message on";
  stop_voice_message(engine);
}

// The test thread empties the ring in the pipeline's place, since nothing else reads it here. The
// player's report in the box is the sign that the message has ended.
TEST_F(VoiceMessages, AMessagePlaysToItsEndThroughThePlaybackRing) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  const auto message = voice_message(400);
  ASSERT_FALSE(message.empty());
  play_voice_message(engine, "att-1", shared(message), CHOICE, 0);
  ASSERT_TRUE(engine.clips.playback);
  EXPECT_TRUE(log.contains("voice note playing generation=1 id=att-1 from_ms=0"));
  // Playing never opens the microphone by itself.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(is_speakers_only(attempts[0]));
  EXPECT_EQ(attempts[0].output_device, "out");

  auto rings = taken<pc::MessagePlayback>(0);
  ASSERT_EQ(rings.size(), 1u);
  ASSERT_TRUE(rings[0].ring);
  // Drain the ring as the pipeline's mix does until the player is done.
  std::vector<float> heard;
  std::array<float, 480> frame{};
  while (box_->size() == 0) {
    // At most 480 samples, or 10 ms, come out at a time. The ring may give fewer, so only the
    // first n of the frame are kept.
    const auto n = rings[0].ring->pop(frame);
    heard.insert(heard.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    // An empty ring may just mean that the player has not caught up, so the loop waits a moment
    // instead of spinning.
    if (n == 0) std::this_thread::sleep_for(1ms);
  }
  float peak = 0.0f;
  for (float s : heard) peak = std::max(peak, std::abs(s));
  // 400 ms are 19,200 samples at 48 per ms. The check allows 960 fewer, so at least 18,240 must be
  // heard.
  EXPECT_GE(heard.size(), 400u * 48 - 960);
  // Rules out a ring filled with silence, which would pass the count alone.
  EXPECT_GT(peak, 0.2f);

  auto ended = deliver_until<clip_note::MessageEnded>();
  EXPECT_EQ(ended.generation, 1u);
  EXPECT_FALSE(ended.error);
  const auto all = events_of<ev::VoiceMessageEnded>(events());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (ev::VoiceMessageEnded{"att-1", std::nullopt}));
  EXPECT_FALSE(engine.clips.playback);
  EXPECT_FALSE(engine.audio.use.clip);
  rings = taken<pc::MessagePlayback>(0);
  ASSERT_EQ(rings.size(), 1u);
  // An empty ring pointer tells the pipeline to let go of the old one.
  EXPECT_FALSE(rings[0].ring);
}

// A seek is a new start of the same message at another position. It takes a new number and a new
// ring, but sends no end event, as the user would otherwise see the message stop while it plays
// on.
TEST_F(VoiceMessages, SeekingRestartsTheSameMessageWithoutAnEnd) {
  const auto message = shared(voice_message(200));
  play_voice_message(engine, "att-1", message, CHOICE, 0);
  // Copied before the second start, which replaces the playback and with it the way to reach the
  // first player's stop flag.
  const auto first_stop = engine.clips.playback->stop;
  events();
  taken<pc::MessagePlayback>(0);

  play_voice_message(engine, "att-1", message, CHOICE, 100);
  EXPECT_TRUE(first_stop->load());
  ASSERT_TRUE(engine.clips.playback);
  EXPECT_EQ(engine.clips.playback->generation, 2u);
  EXPECT_TRUE(events_of<ev::VoiceMessageEnded>(events()).empty());
  const auto rings = taken<pc::MessagePlayback>(0);
  // Turning the old ring off has to come first. In the other order the empty pointer would remove
  // the new ring.
  ASSERT_EQ(rings.size(), 2u);  // the old ring off, the new one on
  EXPECT_FALSE(rings[0].ring);
  EXPECT_TRUE(rings[1].ring);
  EXPECT_TRUE(engine.audio.use.clip);

  // The stopped player's end is an older generation's: dropped.
  auto ended = deliver_until<clip_note::MessageEnded>();
  // Shows that the report really came from the first player, so the checks after it do test a late
  // end.
  EXPECT_EQ(ended.generation, 1u);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(engine.clips.playback);
  EXPECT_EQ(engine.clips.playback->generation, 2u);
}

// There is one clip at a time. Unlike a seek, a start with another message or a recording tells
// the user that the playing one has ended, without an error.
TEST_F(VoiceMessages, AnotherMessageOrARecordingEndsThePlayingOne) {
  const auto message = shared(voice_message(200));
  play_voice_message(engine, "att-1", message, CHOICE, 0);
  events();
  play_voice_message(engine, "att-2", message, CHOICE, 0);
  EXPECT_EQ(events_of<ev::VoiceMessageEnded>(events()),
            (std::vector<ev::VoiceMessageEnded>{{"att-1", std::nullopt}}));
  EXPECT_EQ(engine.clips.playback->message, "att-2");

  record_voice_note(engine, CHOICE);
  EXPECT_EQ(events_of<ev::VoiceMessageEnded>(events()),
            (std::vector<ev::VoiceMessageEnded>{{"att-2", std::nullopt}}));
  EXPECT_FALSE(engine.clips.playback);
  ASSERT_TRUE(engine.clips.recording);
  // The two playbacks took 1 and 2 from the shared counter. With separate counters this would be
  // 1, and a late report could match the wrong clip.
  EXPECT_EQ(engine.clips.recording->generation, 3u);
  EXPECT_TRUE(engine.audio.use.clip);  // the recording holds it on

  // The first player's late end changes nothing.
  voice_message_ended(engine, 1, std::string("late"));
  EXPECT_TRUE(events_of<ev::VoiceMessageEnded>(events()).empty());

  stop_voice_message(engine);  // nothing plays: nothing happens
  EXPECT_TRUE(events().empty());
}

TEST_F(VoiceMessages, StoppingEndsThePlaybackAndGivesTheDevicesBack) {
  play_voice_message(engine, "att-1", shared(voice_message(200)), CHOICE, 0);
  // Stopping clears the playback, so the flag has to be copied first to be read afterwards.
  const auto stop = engine.clips.playback->stop;
  taken<pc::MessagePlayback>(0);
  events();
  stop_voice_message(engine);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(events_of<ev::VoiceMessageEnded>(events()),
            (std::vector<ev::VoiceMessageEnded>{{"att-1", std::nullopt}}));
  const auto rings = taken<pc::MessagePlayback>(0);
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_FALSE(rings[0].ring);
  EXPECT_FALSE(engine.audio.use.clip);
}

// The bytes are checked before the devices are asked for, so a bad message neither opens nor holds
// anything. The three cases are no bytes at all, bytes that are no Ogg file, and a valid file with
// two channels.
TEST_F(VoiceMessages, AMessageThatCannotPlayEndsAtOnceWithItsText) {
  const auto stereo = [] {
    // The first page holds only OpusHead: "OpusHead", version, then the channel count.
    auto file = voice_message(200);
    // Byte 26 of an Ogg page gives the number of segments. Their sizes follow from byte 27, one
    // byte each, and the content starts after them.
    const std::size_t segments = file[26];
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += file[27 + i];
    // The channel count is byte 9 of the content, after the eight letters of OpusHead and one
    // version byte.
    file[27 + segments + 9] = 2;
    // The checksum in bytes 22 to 25 is computed with its own field set to zero, so this must come
    // before the next step.
    std::fill(file.begin() + 22, file.begin() + 26, uint8_t{0});
    const uint32_t crc = audio::ogg::crc32(std::span<const uint8_t>(file).first(length));
    // Stored with the lowest byte first: 0x11223344 becomes 44 33 22 11. With the right checksum
    // the page counts as intact, and the refusal is about the channels and not about damage.
    for (int i = 0; i < 4; ++i) file[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return file;
  }();
  struct Case {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::string_view error_starts;
  };
  const Case cases[] = {
      {nullptr, "cannot play: "},
      {shared({1, 2, 3, 4}), "cannot play: "},
      {shared(stereo), "cannot play: not a mono voice message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_starts);
    play_voice_message(engine, "att-9", c.bytes, CHOICE, 0);
    const auto ended = events_of<ev::VoiceMessageEnded>(events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].message, "att-9");
    ASSERT_TRUE(ended[0].error);
    EXPECT_TRUE(ended[0].error->starts_with(c.error_starts)) << *ended[0].error;
    EXPECT_TRUE(attempts.empty());  // the devices were never asked for
    EXPECT_FALSE(engine.audio.use.clip);
    EXPECT_FALSE(engine.clips.playback);
  }
}

// The same two depths of failure as for a recording. The message has been accepted by then, so the
// error names the speakers or the thread and not the file.
TEST_F(VoiceMessages, AStartThatCannotGoOnEndsInAnEventAndGivesTheDevicesBack) {
  struct Case {
    bool devices_open;
    std::string expected;
  };
  const Case cases[] = {
      {false, "the speakers could not open"},
      {true, "could not play: Resource temporarily unavailable"},
  };
  const auto message = shared(voice_message(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    engine.clips.refuse_threads.reset();
    refuse = nullptr;
    if (c.devices_open)
      engine.clips.refuse_threads = "Resource temporarily unavailable";
    else
      refuse = [](const DeviceChoice&) { return std::string("no device"); };
    play_voice_message(engine, "att-1", message, CHOICE, 0);
    const auto ended = events_of<ev::VoiceMessageEnded>(events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], (ev::VoiceMessageEnded{"att-1", c.expected}));
    EXPECT_FALSE(engine.clips.playback);
    EXPECT_FALSE(engine.audio.use.clip);
    // Clears what the refused open may have left, so the second case starts without a pending
    // retry.
    engine.audio.open_retry.reset();
    engine.audio.open_failures = 0;
  }
}

// The counterpart to ordinary playback, which drops the microphone from the choice. With a tone as
// the source, the attempt keeps both the tone and the input name.
TEST_F(VoiceMessages, ATestSourceIsKeptWhileTheInputDeviceBecomesSpeakersOnly) {
  auto with_tone = CHOICE;
  with_tone.microphone = ms::Tone{300.0f};
  play_voice_message(engine, "att-1", shared(voice_message(200)), with_tone, 0);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ms::Tone>(attempts[0].microphone));
  EXPECT_EQ(attempts[0].input_device, "mic");
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
