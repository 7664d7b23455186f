/*
 * Helpers for the driver: they classify receive errors, render addresses and track events as text,
 * and supply a random generator.
 */
#include <random>

#include <peerlink/peer_connection/driver/driver.hpp>
#include <peerlink/peer_connection/driver/driver_impl.hpp>

namespace peerlink::peer_connection::driver::detail {

// ConnectionRefused counts as transient because a UDP socket can report it for an earlier
// datagram's closed port while remaining usable itself.
bool is_transient_recv_error(const runtime::IoError& e) {
  using K = runtime::IoErrorKind;
  return e.kind == K::ConnectionRefused || e.kind == K::ConnectionReset ||
         e.kind == K::WouldBlock || e.kind == K::TimedOut || e.kind == K::Interrupted;
}

std::string addr_list_text(const std::vector<SocketAddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

std::string track_event_name(const media_stream::track_remote::TrackEvent& event) {
  // Indexed by the variant's position, so the names must keep the order of TrackEvent's
  // alternatives, and a new alternative needs a name here.
  static constexpr const char* NAMES[] = {"OnOpen", "OnError",  "OnEnding",    "OnEnded",
                                          "OnMute", "OnUnmute", "OnRtpPacket", "OnRtcpPacket"};
  return NAMES[event.index()];
}

std::string track_event_text(const media_stream::track_remote::TrackEvent& event) {
  using namespace media_stream::track_remote::track_event;
  // Packet events show header fields or counts, with the payload given only as a length; other
  // events fall through to their bare name.
  if (auto* rtp = std::get_if<OnRtpPacket>(&event))
    return fmt::format(
        "OnRtpPacket(RtpPacket {{ payload_type: {}, sequence_number: {}, timestamp: {}, ssrc: {}, "
        "payload: {} bytes }})",
        rtp->packet.header.payload_type, rtp->packet.header.sequence_number,
        rtp->packet.header.timestamp, rtp->packet.header.ssrc, rtp->packet.payload.size());
  if (auto* rtcp = std::get_if<OnRtcpPacket>(&event))
    return fmt::format("OnRtcpPacket({} packets)", rtcp->packets.size());
  return track_event_name(event);
}

// One generator per thread, seeded on that thread's first call, so no lock is needed. The
// reference should stay on the thread that asked for it.
std::mt19937& shuffle_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace peerlink::peer_connection::driver::detail
