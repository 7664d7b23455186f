// Shared helpers of the interceptor tests: virtual instants, a log capture, packet
// builders and a scripted stage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/log.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace peerlink::interceptor::test {

using namespace std::chrono_literals;

// A virtual epoch far from the clock's zero.
inline Instant t0() {
  return Instant{} + std::chrono::hours(1000);
}
inline Instant at(std::chrono::nanoseconds since_t0) {
  return t0() + since_t0;
}

// Every log line written while it lives, as "LEVEL target: message".
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    lines().clear();
    log::set_sink(&sink, log::Level::Trace);
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(log::Level level, std::string_view target, std::string_view message) {
    static constexpr const char* NAMES[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::lock_guard lock(mutex());
    lines().push_back(std::string(NAMES[static_cast<int>(level)]) + " " + std::string(target) +
                      ": " + std::string(message));
  }
};

inline proto::rtp::Packet rtp_packet(std::uint32_t ssrc, std::uint16_t seq,
                                     std::uint32_t timestamp = 0, std::size_t payload_size = 10) {
  proto::rtp::Packet p;
  p.header.payload_type = 96;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = timestamp;
  p.payload = proto::SharedBytes(std::vector<std::uint8_t>(payload_size, 0xAB));
  return p;
}

inline TaggedPacket tagged(proto::rtp::Packet p, Instant instant = t0()) {
  return TaggedPacket{{}, std::move(p), instant, proto::default_transport_context()};
}
inline TaggedPacket tagged_rtcp(RtcpCompound c, Instant instant = t0(),
                                std::vector<PacketNote> notes = {}) {
  return TaggedPacket{std::move(notes), std::move(c), instant, proto::default_transport_context()};
}
inline TaggedPacket tagged_rtcp(proto::rtcp::Packet p, Instant instant = t0(),
                                std::vector<PacketNote> notes = {}) {
  RtcpCompound c;
  c.push_back(std::move(p));
  return tagged_rtcp(std::move(c), instant, std::move(notes));
}

// The RTCP packets of kind T in a compound.
template <class T>
std::vector<T> rtcp_of(const TaggedPacket& p) {
  std::vector<T> out;
  if (const auto* c = p.rtcp())
    for (const auto& packet : *c)
      if (const auto* x = std::get_if<T>(&packet)) out.push_back(*x);
  return out;
}

template <class Stage>
std::vector<TaggedPacket> drain_write(Stage& s) {
  std::vector<TaggedPacket> out;
  while (auto p = s.poll_write()) out.push_back(std::move(*p));
  return out;
}
template <class Stage>
std::vector<TaggedPacket> drain_read(Stage& s) {
  std::vector<TaggedPacket> out;
  while (auto p = s.poll_read()) out.push_back(std::move(*p));
  return out;
}

inline StreamInfo stream(std::uint32_t ssrc, std::uint32_t clock_rate = 90000) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = 96;
  info.clock_rate = clock_rate;
  info.mime_type = "video/H264";
  return info;
}
inline StreamInfo nack_stream(std::uint32_t ssrc) {
  auto info = stream(ssrc);
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
  return info;
}
inline StreamInfo twcc_stream(std::uint32_t ssrc, std::uint8_t id = 5) {
  auto info = stream(ssrc);
  info.header_extensions = {{std::string(proto::rtp::SDES_MID_URI), 1},
                            {std::string(proto::rtp::TRANSPORT_CC_URI), id}};
  return info;
}

// A stage with a name and scripted behaviour; it records what it saw in a shared trace.
class ScriptedStage : public QueuedInterceptor {
 public:
  ScriptedStage(std::string label, std::vector<std::string>* trace)
      : label_(std::move(label)), trace_(trace) {}
  static std::string type_name() { return "zarnu_client::test::ScriptedStage"; }

  std::function<Result<void>(TaggedPacket&, ScriptedStage&)> on_read;
  std::function<Result<void>(TaggedPacket&, ScriptedStage&)> on_write;
  std::function<Result<void>(Instant, ScriptedStage&)> on_timeout;
  std::optional<Instant> deadline;

  Result<void> handle_read(TaggedPacket p) override {
    if (trace_) trace_->push_back(label_ + ":read");
    if (on_read) {
      if (auto r = on_read(p, *this); !r) return r;
    }
    read_queue_.push_back(std::move(p));
    return {};
  }
  Result<void> handle_write(TaggedPacket p) override {
    if (trace_) trace_->push_back(label_ + ":write");
    if (on_write) {
      if (auto r = on_write(p, *this); !r) return r;
    }
    write_queue_.push_back(std::move(p));
    return {};
  }
  Result<void> handle_timeout(Instant now) override {
    if (trace_) trace_->push_back(label_ + ":timeout");
    return on_timeout ? on_timeout(now, *this) : Result<void>{};
  }
  std::optional<Instant> poll_timeout() override { return deadline; }

  void queue_write(TaggedPacket p) { write_queue_.push_back(std::move(p)); }
  void queue_read(TaggedPacket p) { read_queue_.push_back(std::move(p)); }

 private:
  std::string label_;
  std::vector<std::string>* trace_;
};

}  // namespace peerlink::interceptor::test
