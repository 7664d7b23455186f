#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/nack/generator.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/report/receiver.hpp>
#include <peerlink/interceptor/report/sender.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/proto/rtp_extensions.hpp>

namespace peerlink::interceptor {

namespace {

// Adds the stage `make` gives unless the registry holds one at that position already: a
// link's own stage comes before the default one.
template <class Make>
void add_unless_held(Registry& registry, InterceptorOrder order, Make make) {
  if (!registry.holds(order)) registry.add(order, make());
}

// How many NACK passes may name one lost packet: at 100 ms a pass, about a second, after
// which it is too late to play; without a bound a packet the peer cannot repair is asked
// for in every pass while it stays within the log.
constexpr std::uint16_t NACKS_PER_PACKET = 10;
}  // namespace

Result<Registry> add_nack_stages(Registry registry, MediaEngine& engine) {
  for (const auto& fb : {RtcpFeedback{"nack", ""}, RtcpFeedback{"nack", "pli"}}) {
    if (auto r = engine.register_feedback(fb, CodecKind::Video); !r) {
      return std::unexpected(r.error());
    }
  }
  add_unless_held(registry, InterceptorOrder::NackResponder(),
                  [] { return std::make_unique<nack::NackResponderInterceptor>(1024); });
  add_unless_held(registry, InterceptorOrder::NackGenerator(), [] {
    return std::make_unique<nack::NackGeneratorInterceptor>(
        nack::NackGeneratorSettings{Duration::from_millis(100), 512, 0, NACKS_PER_PACKET});
  });
  return registry;
}

Result<Registry> add_stream_id_extensions(Registry registry, MediaEngine& engine) {
  for (const auto uri : {proto::rtp::SDES_MID_URI, proto::rtp::SDES_RTP_STREAM_ID_URI,
                         proto::rtp::SDES_REPAIRED_RTP_STREAM_ID_URI}) {
    if (auto r = engine.register_header_extension(uri, CodecKind::Video); !r) {
      return std::unexpected(r.error());
    }
  }
  return registry;
}

Result<Registry> add_twcc_stages(Registry registry, MediaEngine& engine) {
  // Video alone: only video packets are stamped with transport-wide numbers, and a peer
  // told that audio carries them waits for feedback on packets that never do.
  for (const auto kind : {CodecKind::Video}) {
    if (auto r = engine.register_feedback({"transport-cc", ""}, kind); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = engine.register_header_extension(proto::rtp::TRANSPORT_CC_URI, kind); !r) {
      return std::unexpected(r.error());
    }
  }
  add_unless_held(registry, InterceptorOrder::TwccReceiver(), [] {
    return std::make_unique<twcc::TwccReceiverInterceptor>(
        twcc::TwccReceiverSettings{Duration::from_millis(100)});
  });
  return registry;
}

Result<Registry> add_report_stages(Registry registry, MediaEngine&) {
  add_unless_held(registry, InterceptorOrder::ReceiverReport(), [] {
    return std::make_unique<report::ReceiverReportInterceptor>(
        report::ReceiverReportSettings{Duration::from_secs(1)});
  });
  add_unless_held(registry, InterceptorOrder::SenderReport(), [] {
    return std::make_unique<report::SenderReportInterceptor>(
        report::SenderReportSettings{Duration::from_secs(1), false});
  });
  return registry;
}

Result<Registry> add_default_stages(Registry registry, MediaEngine& engine) {
  auto r = add_nack_stages(std::move(registry), engine);
  if (r) r = add_stream_id_extensions(std::move(*r), engine);
  if (r) r = add_twcc_stages(std::move(*r), engine);
  if (r) r = add_report_stages(std::move(*r), engine);
  return r;
}

}  // namespace peerlink::interceptor
