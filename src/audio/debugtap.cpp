#include "audio/debugtap.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zarnu::audio::debugtap {
namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void json_optional(std::string& out, const std::optional<std::string>& s) {
  if (s)
    json_string(out, *s);
  else
    out += "null";
}

// Rounded to `scale` (10 or 100), halves away from zero; not finite: null.
void json_number(std::string& out, float x, float scale) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  const float r = std::round(x * scale) / scale;
  out += fmt::format("{}", r == 0.0f ? 0.0f : r);
}

template <class Get>
void json_array(std::string& out, std::string_view key,
                std::span<const pipeline::DebugFrame> frames, Get get) {
  json_string(out, key);
  out += ":[";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ',';
    get(frames[i]);
  }
  out += ']';
}

}  // namespace

std::string_view reason_name(Reason r) {
  switch (r) {
    case Reason::Leaking:
      return "leaking";
    case Reason::Unremoved:
      return "unremoved";
    case Reason::HeardEcho:
      return "heard-echo";
    case Reason::FriendHeard:
      return "friend-heard";
    case Reason::CallEnd:
      return "call-end";
    case Reason::Dev:
      break;
  }
  return "dev";
}

std::chrono::milliseconds reason_delay(Reason r) {
  switch (r) {
    case Reason::Leaking:
    case Reason::Unremoved:
      return std::chrono::seconds(5);
    case Reason::CallEnd:
      return std::chrono::seconds(0);
    default:
      return std::chrono::seconds(2);
  }
}

void DebugTap::push(const pipeline::DebugFrame& frame) {
  frames_[next_] = frame;
  next_ = (next_ + 1) % frames_.size();
  if (count_ < frames_.size()) ++count_;
}

void DebugTap::arm(Reason reason, Instant now) {
  if (!pending_) pending_ = Pending{reason, now + reason_delay(reason)};
}

std::vector<pipeline::DebugFrame> DebugTap::held() const {
  std::vector<pipeline::DebugFrame> out;
  out.reserve(count_);
  const std::size_t start = (next_ + frames_.size() - count_) % frames_.size();
  for (std::size_t i = 0; i < count_; ++i) out.push_back(frames_[(start + i) % frames_.size()]);
  return out;
}

std::vector<uint8_t> write_wav(std::span<const pipeline::DebugFrame> frames) {
  const uint64_t d = frames.size() * 2880;
  std::vector<uint8_t> out;
  out.reserve(44 + d);
  put_tag(out, "RIFF");
  put_le(out, d + 36, 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 3, 2);
  put_le(out, 48000, 4);
  put_le(out, 288000, 4);
  put_le(out, 6, 2);
  put_le(out, 16, 2);
  put_tag(out, "data");
  put_le(out, d, 4);
  for (const auto& f : frames)
    for (std::size_t i = 0; i < 480; ++i) {
      put_le(out, static_cast<uint16_t>(f.microphone[i]), 2);
      put_le(out, static_cast<uint16_t>(f.reference[i]), 2);
      put_le(out, static_cast<uint16_t>(f.canceller_output[i]), 2);
    }
  return out;
}

std::string write_sidecar(const Meta& meta, std::span<const pipeline::DebugFrame> frames) {
  std::string out = "{\"meta\":{\"version\":";
  json_string(out, meta.version);
  out += ",\"reason\":";
  json_string(out, meta.reason);
  out += ",\"input\":";
  json_optional(out, meta.input);
  out += ",\"output\":";
  json_optional(out, meta.output);
  out += ",\"channels\":[";
  for (std::size_t i = 0; i < meta.channels.size(); ++i) {
    if (i) out += ',';
    json_string(out, meta.channels[i]);
  }
  out += "]},\"frame_ms\":10,\"numbers\":{";
  auto integer = [&](uint8_t v) { out += fmt::format("{}", v); };
  auto flag = [&](bool v) { out += v ? "true" : "false"; };
  using F = pipeline::DebugFrame;
  json_array(out, "lag", frames, [&](const F& f) { integer(f.lag); });
  out += ',';
  json_array(out, "r", frames, [&](const F& f) { json_number(out, f.r, 100.0f); });
  out += ',';
  json_array(out, "moving", frames, [&](const F& f) { flag(f.moving); });
  out += ',';
  json_array(out, "leaking", frames, [&](const F& f) { flag(f.leaking); });
  out += ',';
  json_array(out, "ducking", frames, [&](const F& f) { flag(f.ducking); });
  out += ',';
  json_array(out, "cancelling", frames, [&](const F& f) { flag(f.cancelling); });
  out += ',';
  json_array(out, "erle_db", frames, [&](const F& f) { json_number(out, f.erle_db, 10.0f); });
  out += ',';
  json_array(out, "bulk", frames, [&](const F& f) { integer(f.bulk); });
  out += ',';
  json_array(out, "far", frames, [&](const F& f) { flag(f.far); });
  out += ',';
  json_array(out, "mic_db", frames, [&](const F& f) { json_number(out, f.mic_db, 10.0f); });
  out += ',';
  json_array(out, "ref_db", frames, [&](const F& f) { json_number(out, f.ref_db, 10.0f); });
  out += ',';
  json_array(out, "out_db", frames, [&](const F& f) { json_number(out, f.out_db, 10.0f); });
  out += ',';
  json_array(out, "muted", frames, [&](const F& f) { flag(f.muted); });
  out += ',';
  json_array(out, "unremoved", frames, [&](const F& f) { flag(f.unremoved); });
  out += "}}";
  return out;
}

std::vector<uint8_t> append_json_chunk(std::vector<uint8_t> wav, std::string_view json) {
  put_tag(wav, "zjsn");
  put_le(wav, json.size(), 4);
  wav.insert(wav.end(), json.begin(), json.end());
  if (json.size() % 2) wav.push_back(0);
  const uint64_t riff = wav.size() - 8;
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return wav;
}

}  // namespace zarnu::audio::debugtap
