#include "audio/clip.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "audio/ogg.hpp"
#include "audio/opus.hpp"
#include "audio/sample.hpp"

namespace zarnu::audio::clip {
namespace {

constexpr uint16_t DEFAULT_PRE_SKIP = 312;

uint32_t serial_from_clock() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return static_cast<uint32_t>(secs.count()) ^ static_cast<uint32_t>(nanos);
}

float frame_peak(std::span<const float> f) {
  float p = 0.0f;
  for (float x : f)
    if (!std::isnan(x)) p = std::max(p, std::fabs(x));
  return p;
}

// The message's mono decoding, bounded by the granule, two minutes and 12,000 packets.
// `each` gets the samples kept from each packet (after the pre-skip); it returns false to
// stop early.
template <class Each>
std::expected<void, std::string> decode_message(const ogg::VoiceMessage& m, std::string_view bad,
                                                Each each) {
  auto decoder = opus::Decoder::create(1);
  if (!decoder) return std::unexpected(decoder.error().message());
  std::array<float, FRAME_SAMPLES> frame{};
  uint64_t pre_skip = m.pre_skip;
  uint64_t left = std::min<uint64_t>(m.samples, MAX_SAMPLES);
  const std::size_t packets = std::min(m.packets.size(), MAX_PACKETS);
  for (std::size_t i = 0; i < packets && left > 0; ++i) {
    auto n = decoder->decode(m.packets[i], frame);
    if (!n) return std::unexpected(std::string(bad));
    std::span<const float> kept(frame.data(), std::min<std::size_t>(*n, frame.size()));
    const std::size_t drop = static_cast<std::size_t>(std::min<uint64_t>(pre_skip, kept.size()));
    pre_skip -= drop;
    kept = kept.subspan(drop);
    kept = kept.first(static_cast<std::size_t>(std::min<uint64_t>(left, kept.size())));
    left -= kept.size();
    if (!each(kept)) break;
  }
  return {};
}

}  // namespace

uint8_t level_byte(float peak) {
  const float db = 20.0f * std::log10(std::max(std::isnan(peak) ? 0.0f : peak, 1e-6f));
  const float x = std::clamp((db + 50.0f) / 50.0f, 0.0f, 1.0f) * 255.0f;
  return static_cast<uint8_t>(std::clamp<long>(std::lround(x), 0, 255));
}

template <class T>
std::vector<T> reduce_to_bars(std::span<const T> values, std::size_t bars) {
  std::vector<T> out;
  const std::size_t n = values.size();
  if (n == 0 || bars == 0) return out;
  out.reserve(bars);
  for (std::size_t i = 0; i < bars; ++i) {
    const std::size_t start = std::min(i * n / bars, n - 1);
    const std::size_t end = std::max(std::min((i + 1) * n / bars, n), start + 1);
    out.push_back(*std::max_element(values.begin() + static_cast<std::ptrdiff_t>(start),
                                    values.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return out;
}
template std::vector<float> reduce_to_bars<float>(std::span<const float>, std::size_t);
template std::vector<uint8_t> reduce_to_bars<uint8_t>(std::span<const uint8_t>, std::size_t);

std::vector<uint8_t> waveform_peaks(std::span<const uint8_t> levels, std::size_t bars) {
  return reduce_to_bars(levels, bars);
}

void record_voice_note(const ReportSender& send, SampleConsumer tap,
                       std::shared_ptr<std::atomic<uint8_t>> control, uint64_t generation) {
  auto report = [&](Outcome o) {
    tap.release();
    if (send) send(DoneReport{generation, std::move(o)});
  };
  auto encoder = opus::Encoder::voice_note(32000);
  if (!encoder) return report(Failed{encoder.error().message()});
  uint16_t pre_skip = DEFAULT_PRE_SKIP;
  if (auto la = encoder->lookahead(); la && *la <= 0xffff) pre_skip = static_cast<uint16_t>(*la);
  ogg::Writer writer(serial_from_clock(), pre_skip);
  uint64_t encoded = 0;
  std::vector<float> peaks;
  float running = 0.0f;
  std::array<float, FRAME_SAMPLES> frame{};
  std::array<uint8_t, opus::MAX_VOICE_PACKET> packet{};

  auto encode = [&]() -> std::expected<void, std::string> {
    auto n = encoder->encode(frame, packet);
    if (!n) return std::unexpected(n.error().message());
    writer.write_packet(std::span<const uint8_t>(packet.data(), *n), FRAME_SAMPLES);
    encoded += FRAME_SAMPLES;
    const float p = frame_peak(frame);
    peaks.push_back(p);
    running = std::max(running, p);
    if (peaks.size() % 5 == 0) {
      if (send) send(LevelReport{generation, 20.0f * std::log10(std::max(running, 1e-6f))});
      running = 0.0f;
    }
    return {};
  };

  bool limit = false;
  for (;;) {
    if (control->load() == static_cast<uint8_t>(Control::Cancel)) return report(Cancelled{});
    while (tap.available() >= FRAME_SAMPLES && encoded < MAX_SAMPLES) {
      tap.pop(frame);
      if (auto r = encode(); !r) return report(Failed{r.error()});
    }
    if (encoded >= MAX_SAMPLES) {
      limit = true;
      break;
    }
    if (control->load() == static_cast<uint8_t>(Control::Finish)) {
      frame.fill(0.0f);
      if (tap.pop(frame) > 0)
        if (auto r = encode(); !r) return report(Failed{r.error()});
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Recorded rec;
  rec.file = std::move(writer).finish();
  rec.length_ms = static_cast<uint32_t>(encoded * 1000 / 48000);
  rec.limit_reached = limit;
  for (float p : reduce_to_bars(std::span<const float>(peaks), WAVEFORM_BARS))
    rec.waveform.push_back(level_byte(p));
  report(std::move(rec));
}

std::expected<void, std::string> play_voice_message(std::span<const uint8_t> message,
                                                    SampleProducer& ring,
                                                    const std::atomic<bool>& stop,
                                                    uint64_t from_ms) {
  auto m = ogg::read_voice_message(message);
  if (!m) return std::unexpected("cannot play: " + std::string(ogg::message(m.error())));
  if (m->channels != 1)
    return std::unexpected(std::string("cannot play: not a mono voice message"));
  uint64_t skip = from_ms > UINT64_MAX / 48 ? UINT64_MAX : from_ms * 48;
  bool ended = false;
  auto r = decode_message(
      *m, "cannot play: not a Zarnu voice message", [&](std::span<const float> kept) {
        const std::size_t drop = static_cast<std::size_t>(std::min<uint64_t>(skip, kept.size()));
        skip -= drop;
        kept = kept.subspan(drop);
        while (ring.room() < kept.size()) {
          if (stop.load() || ring.consumer_gone()) {
            ended = true;
            return false;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ring.push(kept);
        return true;
      });
  if (!r) return std::unexpected(r.error());
  if (ended) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ring.fill() > 0 && !stop.load() && !ring.consumer_gone() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {};
}

void play_voice_note(const ReportSender& send, std::vector<uint8_t> message, SampleProducer ring,
                     std::shared_ptr<std::atomic<bool>> stop, uint64_t generation,
                     uint64_t from_ms) {
  auto result = play_voice_message(message, ring, *stop, from_ms);
  ring.release();
  if (send) send(EndedReport{generation, std::move(result)});
}

std::expected<uint32_t, std::string> voice_message_duration(std::span<const uint8_t> message) {
  auto m = ogg::read_voice_message(message);
  if (!m) return std::unexpected("cannot play: " + std::string(ogg::message(m.error())));
  if (m->channels != 1)
    return std::unexpected(std::string("cannot play: not a mono voice message"));
  // Playback stops at two minutes, so that is the longest a message can last.
  return static_cast<uint32_t>(std::min<uint64_t>(m->samples / 48, MAX_DURATION_MS));
}

std::expected<std::vector<uint8_t>, std::string> voice_message_waveform(
    std::span<const uint8_t> message) {
  auto m = ogg::read_voice_message(message);
  if (!m) return std::unexpected("cannot read: " + std::string(ogg::message(m.error())));
  if (m->channels != 1) return std::unexpected(std::string("not a mono voice message"));
  std::vector<float> peaks;
  auto r = decode_message(*m, "not a Zarnu voice message", [&](std::span<const float> kept) {
    if (!kept.empty()) peaks.push_back(frame_peak(kept));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  std::vector<uint8_t> out;
  for (float p : reduce_to_bars(std::span<const float>(peaks), WAVEFORM_BARS))
    out.push_back(level_byte(p));
  return out;
}

}  // namespace zarnu::audio::clip
