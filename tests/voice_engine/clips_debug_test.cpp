// The audio debug recorder on the engine's side: it runs only while debug mode is on in a
// call with open devices, a call that ends gets its final recording, and a recording is
// saved privately and handed on for upload only when the user asked for it.
#include <sys/stat.h>

#include "support/log_capture.hpp"
#include "voice_engine/clips_support.hpp"

namespace zarnu::voice::engine::testing {
namespace {

namespace ev = commands::event;
using audio::pipeline::DebugFrame;
using commands::DebugReason;

class DebugRecordings : public ClipFixture {
 protected:
  DebugRecordings() {
    folder = std::filesystem::temp_directory_path() /
             ("zarnu-debug-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
             "recordings";
    std::filesystem::remove_all(folder.parent_path());
  }
  ~DebugRecordings() override { std::filesystem::remove_all(folder.parent_path()); }

  // A call with audio debug mode on and the recorder running; gives its tap.
  std::shared_ptr<audio::pipeline::DebugFrameProducer> call_with_recorder() {
    engine.settings.audio_debug = {.on = true, .upload = true, .folder = folder.string()};
    set_audio_use(engine, AudioUseEvent::CallStart, devices("mic", "out"));
    start_debug_recorder(engine);  // as the devices' start does
    auto taps = taken<pc::DebugFrameTap>(0);
    if (taps.size() != 1 || !taps[0].tap) {
      ADD_FAILURE() << "no debug tap";
      return nullptr;
    }
    events();
    return taps[0].tap;
  }

  // `count` frames of the pipeline's tap; echo leaks from frame `leak_from` on.
  static void feed(audio::pipeline::DebugFrameProducer& tap, std::size_t count,
                   std::size_t leak_from) {
    for (std::size_t i = 0; i < count; ++i) {
      DebugFrame frame;
      for (std::size_t s = 0; s < frame.microphone.size(); ++s) {
        frame.microphone[s] = static_cast<int16_t>((s % 48) * 200);
        frame.reference[s] = static_cast<int16_t>(-static_cast<int>(s % 24) * 100);
      }
      frame.leaking = i >= leak_from;
      ASSERT_TRUE(tap.push_one(frame));
    }
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::filesystem::path folder;
};

TEST_F(DebugRecordings, LeavingTheCallCutsAFinalRecordingThatSoxiAndJqRead) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto tap = call_with_recorder();
  ASSERT_TRUE(tap);
  EXPECT_TRUE(engine.clips.debug_recorder);
  EXPECT_TRUE(log.contains("audio debug: recording the last 20 s"));
  start_debug_recorder(engine);  // already in line: nothing new
  EXPECT_TRUE(taken<pc::DebugFrameTap>(0).empty());

  feed(*tap, 150, 50);
  set_audio_use(engine, AudioUseEvent::CallStop, std::nullopt);
  start_debug_recorder(engine);  // as the change of users does
  EXPECT_FALSE(engine.clips.debug_recorder);
  const auto taps = taken<pc::DebugFrameTap>(0);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_FALSE(taps[0].tap);

  auto written = deliver_until<clip_note::DebugWritten>();
  EXPECT_EQ(written.recording.reason, DebugReason::CallEnd);
  EXPECT_EQ(written.recording.seconds, 1u);  // 150 frames: 1.5 s, whole seconds
  const auto handed = events();
  ASSERT_EQ(handed.size(), 1u);
  const auto* event = std::get_if<ev::AudioDebugWritten>(&handed[0].value);
  ASSERT_TRUE(event && event->recording);
  EXPECT_EQ(*event->recording, written.recording);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  std::ranges::sort(files);
  ASSERT_EQ(files.size(), 2u);
  const auto& json = files[0];
  const auto& wav = files[1];
  EXPECT_EQ(json.extension(), ".json");
  EXPECT_EQ(wav.extension(), ".wav");
  EXPECT_TRUE(wav.stem().string().ends_with("-call-end")) << wav;
  EXPECT_TRUE(log.contains("audio debug: written path=" + wav.string()));
  // Friends' voices: a private folder and private files.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(wav), 0600u);
  EXPECT_EQ(mode_of(json), 0600u);

  const auto soxi = run_tool("soxi -c -b -r -s " + wav.string());
  EXPECT_EQ(soxi.status, 0) << soxi.output;
  EXPECT_EQ(run_tool("soxi -c " + wav.string()).output, "3\n");
  EXPECT_EQ(run_tool("soxi -b " + wav.string()).output, "16\n");
  EXPECT_EQ(run_tool("soxi -r " + wav.string()).output, "48000\n");
  EXPECT_EQ(run_tool("soxi -s " + wav.string()).output, "72000\n");
  const auto meta = run_tool(
      "jq -r '[.meta.version, .meta.reason, .meta.input, .meta.output, "
      "(.meta.channels | join(\",\"))] | join(\";\")' " +
      json.string());
  EXPECT_EQ(meta.status, 0) << meta.output;
  EXPECT_EQ(meta.output, "0.108.0;call-end;mic;out;microphone,reference,canceller output\n");
}

TEST_F(DebugRecordings, TurningDebugModeOffInACallStopsWithoutAFinalRecording) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  auto tap = call_with_recorder();
  ASSERT_TRUE(tap);
  feed(*tap, 100, 10);
  engine.settings.audio_debug.on = false;
  start_debug_recorder(engine);
  EXPECT_FALSE(engine.clips.debug_recorder);
  const auto taps = taken<pc::DebugFrameTap>(0);
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_FALSE(taps[0].tap);
  // The recorder has ended by now; it sent nothing.
  EXPECT_EQ(box_->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder));

  // Asking for a recording now only logs.
  test_support::LogCapture debug_log("zarnu_client::voice::engine=debug");
  save_audio_debug(engine, DebugReason::HeardEcho);
  EXPECT_TRUE(debug_log.contains("audio debug: nothing recording reason=heard-echo"));
}

TEST_F(DebugRecordings, ARequestedRecordingComesWithItsReason) {
  auto tap = call_with_recorder();
  ASSERT_TRUE(tap);
  feed(*tap, 120, 1000);
  save_audio_debug(engine, DebugReason::HeardEcho);  // cut 2 s later
  auto written = deliver_until<clip_note::DebugWritten>();
  EXPECT_EQ(written.recording.reason, DebugReason::HeardEcho);
  EXPECT_EQ(written.recording.seconds, 1u);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(DebugRecordings, TheRecorderRunsOnlyInACallWithOpenDevicesAndDebugModeOn) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  // Debug mode off: no recorder.
  set_audio_use(engine, AudioUseEvent::CallStart, devices("mic", "out"));
  start_debug_recorder(engine);
  EXPECT_FALSE(engine.clips.debug_recorder);
  // On, but the call's devices are closed (they failed to open).
  set_audio_use(engine, AudioUseEvent::CallStop, std::nullopt);
  release_due(engine);
  ASSERT_FALSE(engine.audio.call_audio);
  refuse = [](const DeviceChoice&) { return std::string("no device"); };
  set_audio_use(engine, AudioUseEvent::CallStart, devices("mic", "out"));
  engine.settings.audio_debug.on = true;
  start_debug_recorder(engine);
  EXPECT_FALSE(engine.clips.debug_recorder);
  // A monitor alone is no call.
  refuse = nullptr;
  engine.audio.open_retry.reset();
  set_audio_use(engine, AudioUseEvent::CallStop, std::nullopt);
  set_audio_use(engine, AudioUseEvent::MonitorOn, devices("mic", "out"));
  ASSERT_TRUE(engine.audio.call_audio);
  start_debug_recorder(engine);
  EXPECT_FALSE(engine.clips.debug_recorder);
  EXPECT_FALSE(log.contains("audio debug: recording"));
  // A recorder thread that cannot start is a warning.
  engine.clips.refuse_threads = "Resource temporarily unavailable";
  set_audio_use(engine, AudioUseEvent::CallStart, devices("mic", "out"));
  start_debug_recorder(engine);
  EXPECT_FALSE(engine.clips.debug_recorder);
  EXPECT_TRUE(log.contains("audio debug: recorder did not start"));
}

// Where a recording goes: the folder when one is set, the main window only with upload on.
TEST_F(DebugRecordings, ARecordingIsSavedAndHandedOnAsTheSettingsSay) {
  test_support::LogCapture log("zarnu_client::voice::engine=info");
  struct Case {
    bool upload;
    bool with_folder;
  };
  const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "upload " << c.upload << " folder " << c.with_folder);
    std::filesystem::remove_all(folder);
    engine.settings.audio_debug = {
        .on = true,
        .upload = c.upload,
        .folder = c.with_folder ? std::optional<std::string>(folder.string()) : std::nullopt};
    debug_written(
        engine,
        commands::DebugRecording{
            .wav = {1, 2, 3}, .sidecar = {'{', '}'}, .seconds = 20, .reason = DebugReason::Dev});
    EXPECT_EQ(events().size(), c.upload ? 1u : 0u);
    std::size_t files = 0;
    if (std::filesystem::exists(folder))
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, c.with_folder ? 2u : 0u);
  }
  // A folder that cannot be made is a warning; the upload still goes.
  std::filesystem::create_directories(folder.parent_path());
  write_file(folder.parent_path() / "file", std::vector<uint8_t>{1});
  engine.settings.audio_debug = {
      .on = true, .upload = true, .folder = (folder.parent_path() / "file" / "sub").string()};
  debug_written(engine, commands::DebugRecording{.wav = {1}, .sidecar = {'{', '}'}});
  EXPECT_TRUE(log.contains("audio debug: could not write"));
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace zarnu::voice::engine::testing
