// Fuzzes the candidate line reader: never a crash, and whatever it reads is written as a
// line that reads back equal, with the same component, priority and foundation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <peerlink/ice/candidate.hpp>

namespace candidate = peerlink::ice::candidate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = candidate::unmarshal_candidate(text);
  if (!read) return 0;
  (void)read->fmt();
  const std::string line = read->marshal();
  auto back = candidate::unmarshal_candidate(line);
  if (!back || !back->equal(*read) || back->component != read->component ||
      back->priority() != read->priority() || back->foundation() != read->foundation() ||
      back->marshal() != line) {
    std::abort();
  }
  return 0;
}
