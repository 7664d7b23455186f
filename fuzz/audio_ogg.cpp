// Fuzzes the Ogg Opus reader and what reads a message after it: the page reader and the
// voice-message reader must agree, packets must lie inside the input, and the length and
// waveform stay within two minutes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/clip.hpp"
#include "audio/ogg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ogg = zarnu::audio::ogg;
  namespace clip = zarnu::audio::clip;
  const std::span<const std::uint8_t> file(data, size);
  auto pages = ogg::read_pages(file);
  auto message = ogg::read_voice_message(file);
  if (message && !pages) std::abort();
  if (message) {
    for (auto packet : message->packets)
      if (packet.data() < data || packet.data() + packet.size() > data + size) std::abort();
    if (auto ms = clip::voice_message_duration(file); ms && *ms > clip::MAX_DURATION_MS)
      std::abort();
    if (auto wave = clip::voice_message_waveform(file); wave && wave->size() > clip::WAVEFORM_BARS)
      std::abort();
  }
  return 0;
}
