// The chat's voice-message state: the recorder's phases and results, the player, the seek
// pointer, the bounded stores and the small calculations the views read.
#include "app/voice_note/notes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zarnu::app::voice_note {
namespace {
namespace voice_note_test {

using std::chrono::milliseconds;
using test_support::LogCapture;

// An hour after the clock's zero, so that tests can also use instants slightly before it.
const Instant T0 = Instant{} + std::chrono::hours(1);
const AttachmentId A{"a"};
const AttachmentId B{"b"};

Recorded recording(std::uint32_t ms) {
  return Recorded{{1, 2, 3}, ms, {10, 200}};
}

net::proto::Attachment uploaded(std::string id) {
  net::proto::Attachment a;
  a.id.value = std::move(id);
  a.name = "voice-message.ogg";
  a.mime = "audio/ogg";
  return a;
}

// Recording, then Send pressed.
VoiceNotes finishing() {
  // The effects of both steps are thrown away; what matters is the phase, in which the engine's
  // result is expected.
  VoiceNotes n;
  n.start_recording(T0);
  n.finish_recording();
  return n;
}

TEST(VoiceNoteRecorder, ResultsOfAFinishedRecording) {
  struct Case {
    const char* name;
    std::expected<Recorded, std::string> result;
    Effects effects;
    bool uploading;
    std::optional<std::string> notice;
  };
  // 499 and 500 ms are the two sides of the shortest length that is sent. Only the accepted
  // recording gives an effect, and it shows no notice.
  const Case cases[] = {
      {"499 ms", recording(499), {}, false, "Too short to send."},
      {"500 ms", recording(500), {effect::Upload{{1, 2, 3}}}, true, std::nullopt},
      {"failed",
       std::unexpected(std::string("no microphone")),
       {},
       false,
       "Voice message not recorded: no microphone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceNotes n = finishing();
    // Set by hand to prove that the result clears it, whichever way the recording ended.
    n.level = -12;
    EXPECT_EQ(n.on_recorded(c.result), c.effects);
    EXPECT_EQ(std::holds_alternative<recorder::Uploading>(n.recorder), c.uploading);
    EXPECT_EQ(std::holds_alternative<recorder::Idle>(n.recorder), !c.uploading);
    EXPECT_EQ(n.notice, c.notice);
    EXPECT_FALSE(n.level.has_value());
  }
}

TEST(VoiceNoteRecorder, PhasesAllowOnlyTheirOwnSteps) {
  VoiceNotes n;
  // An old notice survives the two refused steps below and goes away only when a recording really
  // starts.
  n.notice = "old";
  EXPECT_TRUE(n.finish_recording().empty());
  EXPECT_TRUE(n.cancel_recording().empty());
  EXPECT_EQ(n.start_recording(T0), Effects{effect::StartRecording{}});
  EXPECT_FALSE(n.notice.has_value());
  // A second start while recording gives no effect, so the engine is not told to start twice.
  EXPECT_TRUE(n.start_recording(T0).empty());
  EXPECT_EQ(n.finish_recording(), Effects{effect::FinishRecording{}});
  // Send pressed twice: the second finds Finishing.
  EXPECT_TRUE(n.finish_recording().empty());
  // Cancel during Finishing drops the coming result.
  EXPECT_EQ(n.cancel_recording(), Effects{effect::CancelRecording{}});
  // The cancel has already led back to Idle, so even a recording long enough to send is neither
  // uploaded nor reported.
  EXPECT_TRUE(n.on_recorded(recording(5000)).empty());
  EXPECT_TRUE(std::holds_alternative<recorder::Idle>(n.recorder));
  EXPECT_FALSE(n.notice.has_value());
  // A result while idle, or an upload answer while not uploading, is dropped.
  EXPECT_TRUE(n.on_uploaded(uploaded("x")).empty());
}

// The levels come with the recording, but the attachment's id only with the upload's answer. They
// wait in kept_waveform in between and are then stored under the new id; a failed upload must drop
// them, or they could end up under the next message.
TEST(VoiceNoteRecorder, TheUploadSendsAndKeepsTheWaveformForTheNewId) {
  VoiceNotes n = finishing();
  n.on_recorded(recording(2000));
  EXPECT_EQ(n.on_uploaded(uploaded("new")), Effects{effect::Send{AttachmentId{"new"}}});
  ASSERT_NE(n.waveform_of(AttachmentId{"new"}), nullptr);
  EXPECT_EQ(*n.waveform_of(AttachmentId{"new"}), (std::vector<std::uint8_t>{10, 200}));
  EXPECT_TRUE(std::holds_alternative<recorder::Idle>(n.recorder));

  VoiceNotes f = finishing();
  f.on_recorded(recording(2000));
  EXPECT_TRUE(f.on_uploaded(std::unexpected(std::string("The server refused it."))).empty());
  EXPECT_EQ(f.notice, "The server refused it.");
  EXPECT_FALSE(f.kept_waveform.has_value());
  EXPECT_TRUE(f.waveforms.empty());
}

TEST(VoiceNoteRecorder, LevelMeterAndElapsedTime) {
  VoiceNotes n;
  n.on_level(-20);
  EXPECT_FALSE(n.level.has_value());
  // Without a level the meter rests at its lowest value, -60 dB.
  EXPECT_EQ(n.meter_db(), -60);
  EXPECT_FALSE(n.recording_elapsed(T0).has_value());

  n.start_recording(T0);
  EXPECT_EQ(n.meter_db(), -60);
  // Levels are held between -60 and 0 dB: -75 shows as -60, and 3 shows as 0.
  for (const auto& [db, shown] : {std::pair{-20.0f, -20.0f}, {-75.0f, -60.0f}, {3.0f, 0.0f}}) {
    n.on_level(db);
    EXPECT_EQ(n.meter_db(), shown);
  }
  EXPECT_EQ(n.recording_elapsed(T0 + milliseconds(65'000)), milliseconds(65'000));
  // An instant before the start counts as 0, so the shown time is never negative.
  EXPECT_EQ(n.recording_elapsed(T0 - milliseconds(5)), milliseconds(0));
  n.finish_recording();
  // After Send the microphone's reports no longer count, so a late one cannot move the meter.
  n.on_level(-10);
  EXPECT_EQ(n.meter_db(), -60);
}

TEST(VoiceNotePlayer, PlayStopSwitchAndLateEnds) {
  VoiceNotes n;
  n.notice = "old";
  // The second argument says whether the clip is cached: false asks for a fetch, true plays at
  // once from 0.
  EXPECT_EQ(n.toggle_play(A, false), Effects{effect::Fetch{A}});
  EXPECT_FALSE(n.notice.has_value());
  EXPECT_EQ(n.state_of(A, T0)->loading, true);
  // Play pressed again while loading: stopped.
  EXPECT_EQ(n.toggle_play(A, false), Effects{effect::Stop{}});
  EXPECT_FALSE(n.state_of(A, T0).has_value());
  // The fetch that was stopped still completes. Its answer must not start playback the user has
  // given up.
  EXPECT_TRUE(n.on_loaded(A, std::nullopt).empty());

  EXPECT_EQ(n.toggle_play(A, true), (Effects{effect::Play{A, 0}}));
  // The Play effect alone leaves the player in Loading. mark_playing stores duration and start
  // instant, from which progress is worked out: 2500 of 10'000 ms is 0.25.
  n.mark_playing(A, 10'000, T0);
  EXPECT_FLOAT_EQ(n.state_of(A, T0 + milliseconds(2500))->progress, 0.25f);
  EXPECT_TRUE(n.ticking());
  // Another message while one plays: the old one's late end is ignored.
  EXPECT_EQ(n.toggle_play(B, true), (Effects{effect::Play{B, 0}}));
  n.mark_playing(B, 4000, T0);
  n.on_playback_ended(A, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<player::Playing>(n.player));
  // B is the current message, so this end counts: the player is emptied and the error becomes a
  // notice.
  n.on_playback_ended(B, "device gone");
  EXPECT_TRUE(std::holds_alternative<player::None>(n.player));
  EXPECT_EQ(n.notice, "Could not play the voice message: device gone.");
  EXPECT_FALSE(n.ticking());
}

TEST(VoiceNotePlayer, LoadResultsAndProgress) {
  VoiceNotes n;
  // The start position 1500 waits in the Loading state through the fetch and comes out again in
  // the Play effect.
  n.load_or_play(A, 1500, false);
  EXPECT_TRUE(n.on_loaded(B, std::nullopt).empty());  // another id
  // Only the message being loaded can become the playing one, so a mark for B changes nothing.
  n.mark_playing(B, 100, T0);
  EXPECT_TRUE(std::holds_alternative<player::Loading>(n.player));
  EXPECT_EQ(n.on_loaded(A, std::nullopt), (Effects{effect::Play{A, 1500}}));
  n.mark_playing(A, 3000, T0);
  // Progress includes the start position: 1500 of 3000 ms is already 0.5 at T0. After 9000 ms more
  // it would be 10'500 / 3000 = 3.5 and is held at 1.
  EXPECT_FLOAT_EQ(n.state_of(A, T0)->progress, 0.5f);
  EXPECT_FLOAT_EQ(n.state_of(A, T0 - milliseconds(100))->progress, 0.5f);  // clock back
  EXPECT_FLOAT_EQ(n.state_of(A, T0 + milliseconds(9000))->progress, 1.0f);

  // A duration of 0 divides by 1 ms and stays capped.
  n.load_or_play(B, 0, true);
  n.mark_playing(B, 0, T0);
  EXPECT_FLOAT_EQ(n.state_of(B, T0 + milliseconds(7))->progress, 1.0f);

  // A load may replace a message that is still playing. When it fails, the player ends up empty
  // and does not return to B.
  n.load_or_play(A, 0, false);
  EXPECT_TRUE(n.on_loaded(A, "cannot reach server: refused").empty());
  EXPECT_EQ(n.notice, "Could not load the voice message: cannot reach server: refused.");
  EXPECT_TRUE(std::holds_alternative<player::None>(n.player));
}

TEST(VoiceNoteSeek, PressAndReleaseStartsAtThePosition) {
  struct Case {
    const char* name;
    float position;
    std::uint8_t release;
    bool cached;
    Effects effects;
    bool pointer_kept;
  };
  // Positions run from 0 to 159 over the waveform, so 159 of a 30'000 ms message gives 30'000, 170
  // is held there and 79.5 gives 15'000. Leaving the waveform while pressed starts playback like a
  // release, but also forgets the pointer.
  const Case cases[] = {
      {"at 0", 0, SEEK_RELEASE, true, {effect::Play{A, 0}}, true},
      {"at 159", 159, SEEK_RELEASE, true, {effect::Play{A, 30'000}}, true},
      {"past the end", 170, SEEK_RELEASE, true, {effect::Play{A, 30'000}}, true},
      {"halfway, not cached", 79.5f, SEEK_RELEASE, false, {effect::Fetch{A}}, true},
      {"left the waveform", 159, SEEK_EXIT, true, {effect::Play{A, 30'000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceNotes n;
    // Only the move sets the position. Press and release pass 0, which would send each case to the
    // beginning if it were used.
    n.seek(A, SEEK_MOVE, c.position, 30'000, c.cached);
    n.seek(A, SEEK_PRESS, 0, 30'000, c.cached);
    // Between press and release the waveform shows the place under the pointer, although nothing
    // plays yet: 79.5 / 159 is 0.5.
    EXPECT_FLOAT_EQ(*n.shown_progress(A, T0), std::min(c.position / 159.0f, 1.0f));
    EXPECT_EQ(n.seek(A, c.release, 0, 30'000, c.cached), c.effects);
    EXPECT_EQ(n.pointer.has_value(), c.pointer_kept);
    // After a release the pointer still hovers over the waveform but no longer holds a press, so
    // another release alone plays nothing.
    if (n.pointer) EXPECT_FALSE(n.pointer->armed);
    // The player is still Loading in the cached cases too, because mark_playing was not called. A
    // Fetch effect carries no start position, so the uncached case is checked against 15'000, half
    // of 30'000.
    EXPECT_EQ(std::get<player::Loading>(n.player).start_ms,
              c.cached ? std::get<effect::Play>(c.effects.front()).start_ms : 15'000u);
  }
}

TEST(VoiceNoteSeek, ReleasesThatPlayNothing) {
  VoiceNotes n;
  // A release without a press.
  n.seek(A, SEEK_MOVE, 80, 30'000, true);
  EXPECT_TRUE(n.seek(A, SEEK_RELEASE, 0, 30'000, true).empty());
  EXPECT_TRUE(n.pointer.has_value());
  // Leaving without a press plays nothing; it only forgets the pointer.
  EXPECT_TRUE(n.seek(A, SEEK_EXIT, 0, 30'000, true).empty());
  EXPECT_FALSE(n.pointer.has_value());
  // A release over another message drops the pointer.
  n.seek(A, SEEK_MOVE, 80, 30'000, true);
  n.seek(A, SEEK_PRESS, 0, 30'000, true);
  // The press was on A, so a release over B must start neither message.
  EXPECT_TRUE(n.seek(B, SEEK_RELEASE, 0, 30'000, true).empty());
  EXPECT_FALSE(n.pointer.has_value());
  EXPECT_TRUE(std::holds_alternative<player::None>(n.player));
  // A press before any move over the message arms nothing.
  n.seek(A, SEEK_PRESS, 0, 30'000, true);
  EXPECT_FALSE(n.pointer.has_value());
  EXPECT_FALSE(n.shown_progress(A, T0).has_value());
}

TEST(VoiceNoteStores, BothAreEmptiedWhenFull) {
  VoiceClipCache cache;
  // The clips are numbered 0 to 8. An insert into a full cache empties it first, so after the
  // ninth only clip 8 is left.
  for (int i = 0; i < 9; ++i)
    cache.insert(AttachmentId{std::to_string(i)},
                 std::make_shared<const std::vector<std::uint8_t>>(1, std::uint8_t(i)));
  ASSERT_EQ(cache.clips.size(), 1u);
  EXPECT_EQ((*cache.get(AttachmentId{"8"}))[0], 8);
  EXPECT_EQ(cache.get(AttachmentId{"0"}), nullptr);

  VoiceNotes n;
  // An id that was asked for but never got a waveform. It shows that `asked` is emptied together
  // with the waveforms.
  n.asked.insert(AttachmentId{"never fetched"});
  for (int i = 0; i < 2000; ++i) n.store_waveform(AttachmentId{std::to_string(i)}, {1});
  EXPECT_EQ(n.waveforms.size(), 2000u);
  // 2000 waveforms fit; one more empties the store and is then the only one. Clearing `asked` with
  // it lets the lost waveforms be fetched again, since an id kept there would never be requested.
  n.store_waveform(AttachmentId{"2001st"}, {7});
  EXPECT_EQ(n.waveforms.size(), 1u);
  EXPECT_EQ(n.asked, std::set<AttachmentId>{AttachmentId{"2001st"}});
  EXPECT_TRUE(n.lacks_waveform(AttachmentId{"0"}));
}

TEST(VoiceNoteStores, AFailedWaveformOnlyLogs) {
  LogCapture log;
  VoiceNotes n;
  n.on_waveform(A, std::unexpected(std::string("cannot read: not an Ogg file")));
  EXPECT_TRUE(n.lacks_waveform(A));
  EXPECT_TRUE(log.contains("no waveform for this voice message"));
  // A failure leaves no mark that blocks a later success for the same message.
  n.on_waveform(A, std::vector<std::uint8_t>{4, 5});
  EXPECT_FALSE(n.lacks_waveform(A));
}

// The voice messages come first and the picture last. The picture differs from them only in its
// type, so a search that ignored the type would pick it up.
net::proto::Message message_with(std::vector<std::string> audio, std::string picture = {}) {
  net::proto::Message m;
  for (std::string& id : audio) m.attachments.push_back(uploaded(std::move(id)));
  if (!picture.empty()) {
    net::proto::Attachment p = uploaded(std::move(picture));
    p.mime = "image/png";
    m.attachments.push_back(p);
  }
  return m;
}

TEST(VoiceNoteStores, WaveformsToFetchNearTheScrollPosition) {
  // 100 messages; the newest four carry voice messages, one of them with its waveform.
  std::vector<net::proto::Message> messages(100);
  messages[99] = message_with({"v99"}, "pic");
  messages[98] = message_with({"v98a", "v98b"});
  messages[97] = message_with({"v97"});
  messages[96] = message_with({"v96"});
  messages[10] = message_with({"v10"});  // beyond the 60 nearest
  VoiceNotes n;
  // This one must be passed over, while its neighbour v98b in the same message is still wanted.
  n.store_waveform(AttachmentId{"v98a"}, {1});
  const auto ids = [](const std::vector<AttachmentId>& v) {
    std::vector<std::string> out;
    for (const auto& id : v) out.push_back(id.value);
    return out;
  };
  // At the lowest scroll position the search goes from the newest message backwards and stops
  // after three ids, though v96 would qualify too. The returned ids count as asked, so the next
  // call goes on with v96 and the one after finds nothing.
  EXPECT_EQ(ids(n.waveforms_to_fetch(messages, messages.size(), 1.0f)),
            (std::vector<std::string>{"v99", "v98b", "v97"}));
  EXPECT_EQ(ids(n.waveforms_to_fetch(messages, messages.size(), 1.0f)),
            (std::vector<std::string>{"v96"}));
  EXPECT_TRUE(n.waveforms_to_fetch(messages, messages.size(), 1.0f).empty());
  // Scrolled near the top, the search centres around message 10, which was too far from the newest
  // to be among the nearest 60.
  EXPECT_EQ(ids(n.waveforms_to_fetch(messages, messages.size(), 0.1f)),
            (std::vector<std::string>{"v10"}));
}

TEST(VoiceNoteViews, BarsCoverageAndDurations) {
  // With no waveform yet the bars are flat at the lowest height, 3, so the row keeps its shape
  // while loading.
  EXPECT_EQ(waveform_bars(nullptr, 40), std::vector<float>(40, 3.0f));
  const std::vector<std::uint8_t> levels{0, 255, 51, 0};
  // Each bar takes the loudest level of its share, scaled onto heights from 3 to 24. {0, 255}
  // gives 3 + 21 = 24, and {51, 0} gives 3 + 51 × 21 / 255 = 7.2.
  EXPECT_EQ(waveform_bars(&levels, 2), (std::vector<float>{24.0f, 3.0f + 51.0f * 21 / 255}));
  // More bars than levels must still give the full number of bars.
  EXPECT_EQ(waveform_bars(&levels, 40).size(), 40u);

  // The share of 40 bars is rounded to the nearest whole bar: 0.0124 is 0.496 bars and gives 0,
  // 0.0125 is exactly half a bar and gives 1. Fractions outside 0 to 1 are held at the ends.
  for (const auto& [fraction, covered] :
       {std::pair{0.0f, 0u}, {0.5f, 20u}, {0.0124f, 0u}, {0.0125f, 1u}, {2.0f, 40u}, {-1.0f, 0u}})
    EXPECT_EQ(bars_covered(fraction, 40), covered) << fraction;

  // Parts of a second are cut off, so 59'999 ms is still 0:59. Minutes run on past an hour instead
  // of turning into hours.
  for (const auto& [ms, text] : {std::pair<std::uint64_t, const char*>{0, "0:00"},
                                 {59'999, "0:59"},
                                 {65'000, "1:05"},
                                 {125'000, "2:05"},
                                 {3'600'000, "60:00"}})
    EXPECT_EQ(duration_text(ms), text);
}

}  // namespace voice_note_test
}  // namespace
}  // namespace zarnu::app::voice_note
