/*
 * Cuts an incoming RTCP compound down to its keyframe requests and notes the loss on the packet,
 * while writes and all other reads are just queued onward.
 */
#include "stream/chain/pli.hpp"

#include <memory>
#include <variant>

namespace zarnu::stream::chain::pli {

namespace rtcp = peerlink::proto::rtcp;

pi::Result<void> PliForwarder::handle_read(pi::TaggedPacket packet) {
  if (auto* compound = packet.rtcp()) {
    pi::RtcpCompound requests;
    for (const auto& p : *compound) {
      if (std::holds_alternative<rtcp::PictureLossIndication>(p) ||
          std::holds_alternative<rtcp::FullIntraRequest>(p)) {
        requests.push_back(p);
      }
    }
    // Without a request the compound stays whole and gets no note; with one, the reports that came
    // along in it are dropped.
    if (!requests.empty()) {
      *compound = std::move(requests);
      packet.notes.push_back(pi::PacketNote::picture_loss());
    }
  }
  read_queue_.push_back(std::move(packet));
  return {};
}

pi::Result<void> PliForwarder::handle_write(pi::TaggedPacket packet) {
  write_queue_.push_back(std::move(packet));
  return {};
}

pi::Registry& register_forwarder(pi::Registry& registry) {
  return registry.add(pi::InterceptorOrder::custom(ORDER), std::make_unique<PliForwarder>());
}

}  // namespace zarnu::stream::chain::pli
