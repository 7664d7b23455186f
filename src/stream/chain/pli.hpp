// The stream link's picture-loss forwarder: an incoming RTCP compound that asks for a
// picture is reduced to those requests and marked, so the link's keyframe watch at the
// top of the chain sees a plain keyframe request.
#pragma once

#include <cstdint>
#include <string>

#include <peerlink/interceptor/interceptor.hpp>
#include <peerlink/interceptor/registry.hpp>

namespace zarnu::stream::chain::pli {

namespace pi = peerlink::interceptor;

// After every built-in stage.
inline constexpr std::uint64_t ORDER = 14000;

class PliForwarder final : public pi::QueuedInterceptor {
 public:
  static std::string type_name() { return "zarnu_client::stream::pli::PliForwarder"; }

  // A compound holding picture-loss indications or full intra requests keeps only
  // those, in order, and gets one PictureLoss note; everything else passes unchanged.
  pi::Result<void> handle_read(pi::TaggedPacket packet) override;
  pi::Result<void> handle_write(pi::TaggedPacket packet) override;
};

// Adds a PliForwarder at Custom(14000) of a link's registry.
pi::Registry& register_forwarder(pi::Registry& registry);

}  // namespace zarnu::stream::chain::pli
