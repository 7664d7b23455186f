// Voice notes, messages and debug recordings on an engine record with a scripted opener:
// the threads' notes are collected and handed to the engine as its loop would, and the
// rings the pipeline would serve are taken from the pipeline's commands.
#pragma once

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "voice/engine/clips.hpp"
#include "voice_engine/call_audio_fixture.hpp"

namespace zarnu::voice::engine::testing {

namespace clip = audio::clip;

// The notes the threads send, in order.
class NoteBox {
 public:
  bool push(ClipNote note) {
    {
      std::lock_guard lock(mutex_);
      notes_.push_back(std::move(note));
    }
    ready_.notify_all();
    return true;
  }
  // The next note; none after a generous wait.
  std::optional<ClipNote> next(std::chrono::milliseconds wait = 20s) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !notes_.empty(); })) return std::nullopt;
    ClipNote note = std::move(notes_.front());
    notes_.pop_front();
    return note;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return notes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ClipNote> notes_;
};

// One second of a 440 Hz tone at half scale, as the pipeline's cleaned microphone.
inline std::vector<float> tone(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
  return out;
}

// A voice message as the recorder writes it, `ms` long (a multiple of 20 ms).
inline std::vector<uint8_t> voice_message(uint32_t ms) {
  auto [writer, reader] = audio::make_ring<float>(ms * 48);
  const auto samples = tone(ms * 48);
  writer.push(samples);
  auto control =
      std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(clip::Control::Finish));
  std::vector<uint8_t> file;
  clip::record_voice_note(
      [&](clip::Report report) {
        if (auto* done = std::get_if<clip::DoneReport>(&report))
          if (auto* recorded = std::get_if<clip::Recorded>(&done->outcome))
            file = std::move(recorded->file);
      },
      std::move(reader), control, 1);
  return file;
}

struct ToolRun {
  int status = -1;
  std::string output;
};
// Runs a shell command line, with its standard output and error.
inline ToolRun run_tool(const std::string& line) {
  ToolRun run;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    run.output.append(buffer.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

inline void write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class ClipFixture : public AudioFixture {
 protected:
  ClipFixture() {
    engine.clips.notes = [box = box_](ClipNote note) { return box->push(std::move(note)); };
  }

  // Waits for the next note and hands it to the engine as the loop does.
  ClipNote deliver() {
    auto note = box_->next();
    if (!note) {
      ADD_FAILURE() << "no note from the threads";
      return clip_note::NoteLevel{};
    }
    ClipNote copy = *note;
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, clip_note::DebugWritten>)
            debug_written(engine, std::move(n.recording));
          else if constexpr (std::is_same_v<T, clip_note::NoteResult>)
            voice_note_result(engine, n.generation, std::move(n.outcome));
          else if constexpr (std::is_same_v<T, clip_note::NoteLevel>)
            voice_note_level(engine, n.generation, n.db);
          else
            voice_message_ended(engine, n.generation, std::move(n.error));
        },
        *note);
    return copy;
  }
  // Hands over notes until one of kind T arrives; gives it.
  template <class T>
  T deliver_until() {
    for (int i = 0; i < 10'000; ++i) {
      auto note = deliver();
      if (auto* n = std::get_if<T>(&note)) return *n;
    }
    ADD_FAILURE() << "the note never came";
    return {};
  }

  // The pipeline commands of type T the nth pipeline received since the last look.
  template <class T>
  std::vector<T> taken(std::size_t n) {
    std::vector<T> out;
    for (auto& command : pipeline_commands(n))
      if (auto* c = std::get_if<T>(&command)) out.push_back(std::move(*c));
    return out;
  }

  std::shared_ptr<NoteBox> box_ = std::make_shared<NoteBox>();
};

}  // namespace zarnu::voice::engine::testing
