// Fuzzes the voice engine's handling of what room members signal: offers, answers and ICE
// candidates, in any order, for links that exist or not. The input is a list of records,
// each an opcode byte, a two-byte big-endian length and that many bytes of text:
//   opcode % 4 = 0 offer, 1 answer, 2 candidate (its JSON), 3 call the member first;
//   opcode / 4 % 3 picks one of three members.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <peerlink/runtime/async_runtime.hpp>

#include "voice/engine/engine.hpp"
#include "voice/engine/notes.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = zarnu::voice::engine;

struct Record {
  std::uint8_t op;
  std::string text;
};

std::vector<Record> records_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at + 3 <= size && out.size() < 16) {
    const std::uint8_t op = data[at];
    const std::size_t len =
        std::min<std::size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
    out.push_back({op, std::string(reinterpret_cast<const char*>(data + at + 3), len)});
    at += 3 + len;
  }
  return out;
}

// The peer connections' runtime, made once: building it per input would be most of the run.
peerlink::runtime::AsyncRuntime& shared_runtime() {
  static auto runtime = [] {
    auto built = peerlink::runtime::AsyncRuntime::build().value();
    (void)built->start_workers(2, "fuzz-voice-rt");
    return built;
  }();
  return *runtime;
}

asio::awaitable<void> drive(engine::VoiceEngine& voice, std::vector<Record> records) {
  for (auto& r : records) {
    const std::uint64_t from = 2 + (r.op / 4) % 3;
    switch (r.op % 4) {
      case 0:
        co_await engine::remote_offer(voice, from, std::move(r.text));
        break;
      case 1:
        co_await engine::remote_answer(voice, from, std::move(r.text));
        break;
      case 2:
        co_await engine::remote_candidate(voice, from, std::move(r.text));
        break;
      case 3:
        (void)co_await engine::call_afresh(voice, from);
        break;
    }
    while (auto n = voice.links.notes->try_take()) co_await engine::on_note(voice, *n);
  }
  co_await engine::hang_up_all(voice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records = records_of(data, size);
  if (records.empty()) return 0;
  auto& runtime = shared_runtime();
  peerlink::runtime::AsyncRuntime::Enter enter(runtime);
  auto events = engine::make_queue<engine::VoiceEvent>(0);
  engine::VoiceEngine voice(zarnu::config::IceConfig{}, events.first, engine::Hooks{},
                            runtime.io().get_executor());
  asio::io_context loop;
  asio::co_spawn(loop, drive(voice, std::move(records)), asio::detached);
  loop.run();
  return 0;
}
