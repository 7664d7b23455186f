// Streams made by ffmpeg at test time, cut into the units the connection hands over, and
// ffmpeg's own decode of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zarnu::viewer::test_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline bool has_encoder(const std::string& name) {
  return shell("ffmpeg -hide_banner -encoders | grep -qw " + name) == 0;
}

// In one read: a character at a time, an unoptimised sanitised build took seconds over the
// tens of megabytes of a decoded stream.
inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zarnu-viewer-decode-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An H.264 Annex-B access unit begins at each access unit delimiter (x264's aud=1).
inline std::vector<Bytes> h264_access_units(const Bytes& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9)
      starts.push_back(i);
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

inline bool h264_idr(const Bytes& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5)
      return true;
  return false;
}

// Low-overhead OBUs cut at each temporal delimiter; `keep_delimiters` false drops them, as
// the RTP depacketizer does.
inline std::vector<Bytes> av1_temporal_units(const Bytes& stream, bool keep_delimiters) {
  std::vector<Bytes> units;
  std::size_t i = 0;
  while (i < stream.size()) {
    const std::size_t begin = i;
    const std::uint8_t header = stream[i];
    const int type = (header >> 3) & 0x0f;
    std::size_t at = i + 1 + ((header & 0x04) != 0 ? 1 : 0);
    std::uint64_t size = 0;
    for (int shift = 0; at < stream.size(); shift += 7) {
      const std::uint8_t byte = stream[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    i = at + size;
    if (type == 2) {
      units.emplace_back();
      if (!keep_delimiters) continue;
    }
    if (units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(i, stream.size())));
  }
  return units;
}

// `frames` frames of ffmpeg's test picture at width × height: the stream and ffmpeg's decode
// of it in `pixel_format` (yuv420p or nv12). None when the encoder is missing.
struct Fixture {
  Bytes stream;
  Bytes decoded;
};

inline std::optional<Fixture> make_h264(const TempDir& dir, int width, int height, int frames) {
  if (!has_encoder("libx264")) return std::nullopt;
  const std::string in = (dir.path() / "in.h264").string();
  const std::string out = (dir.path() / "out.yuv").string();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (shell("ffmpeg -y -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v " +
            std::to_string(frames) +
            " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -g 5 -x264-params aud=1 -bsf:v "
            "h264_mp4toannexb"
            " -f h264 " +
            in) != 0 ||
      shell("ffmpeg -y -i " + in + " -f rawvideo -pix_fmt yuv420p " + out) != 0)
    return std::nullopt;
  return Fixture{read_bytes(in), read_bytes(out)};
}

inline std::optional<Fixture> make_av1(const TempDir& dir, int width, int height, int frames) {
  if (!has_encoder("libaom-av1")) return std::nullopt;
  const std::string in = (dir.path() / "in.obu").string();
  const std::string out = (dir.path() / "out.nv12").string();
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (shell("ffmpeg -y -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v " +
            std::to_string(frames) +
            " -pix_fmt yuv420p -c:v libaom-av1 -usage realtime -cpu-used 8 -g 3 -f obu " + in) !=
          0 ||
      shell("ffmpeg -y -c:v libaom-av1 -i " + in + " -f rawvideo -pix_fmt nv12 " + out) != 0)
    return std::nullopt;
  return Fixture{read_bytes(in), read_bytes(out)};
}

}  // namespace zarnu::viewer::test_fixtures
