// Speech for the audio benchmarks: espeak-ng's WAV on its standard output (16-bit mono,
// 22,050 Hz) resampled to 48 kHz. Empty when espeak-ng is missing.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/resampler.hpp"

namespace zarnu::bench {

// Runs a child process, gathers its whole WAV output in memory, walks the chunks to the samples
// and scales them to floats before resampling. A pipe that fails to open gives an empty vector.
inline std::vector<float> speak(const std::string& voice, const std::string& text) {
  constexpr std::uint32_t RATE = 48000;
  const std::string command =
      "espeak-ng -v " + voice + " -s 165 --stdout \"" + text + "\" 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<unsigned char> bytes;
  std::array<unsigned char, 65536> chunk{};
  for (std::size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;)
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  // Find the "data" chunk; espeak writes its size as unknown when streaming.
  std::size_t pos = 12;
  std::uint32_t rate = 22050;
  while (pos + 8 <= bytes.size()) {
    const std::string id(reinterpret_cast<const char*>(&bytes[pos]), 4);
    const std::uint32_t size = bytes[pos + 4] | bytes[pos + 5] << 8 | bytes[pos + 6] << 16 |
                               static_cast<std::uint32_t>(bytes[pos + 7]) << 24;
    // The rate sits 4 bytes into the chunk's body, so 12 past its 8-byte header; three bytes hold
    // rates up to 16,777,215.
    if (id == "fmt ") rate = bytes[pos + 12] | bytes[pos + 13] << 8 | bytes[pos + 14] << 16;
    // Stops at the first sample without using the size, so everything up to the end of the output
    // counts as sound.
    if (id == "data") {
      pos += 8;
      break;
    }
    pos += 8 + size;
  }
  std::vector<float> in;
  for (std::size_t i = pos; i + 1 < bytes.size(); i += 2)
    in.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)) /
                 32768.0f);
  auto resampler = audio::resample::Resampler::fixed(rate, RATE);
  if (!resampler || !*resampler) return in;
  (void)(*resampler)->process(in);
  // 10 ms of silence (220 zeros at 22,050 Hz) pushes the last samples out of the resampler.
  std::vector<float> pad(rate / 100, 0.0f);
  (void)(*resampler)->process(pad);
  // Room for the converted length plus 100 ms: 22,050 samples in give 48,000 + 4,800, then cut to
  // the count read.
  std::vector<float> out(in.size() * RATE / rate + RATE / 10);
  out.resize((*resampler)->read_up_to(out.size(), out));
  return out;
}

}  // namespace zarnu::bench
