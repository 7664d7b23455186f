// Stand-ins for the client's own stages and estimator, with their qualified names, and
// a media engine that can refuse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <peerlink/interceptor/cc/bandwidth_estimator.hpp>
#include <peerlink/interceptor/cc/interceptor.hpp>
#include <peerlink/interceptor/chain.hpp>
#include <peerlink/interceptor/defaults.hpp>
#include <peerlink/interceptor/nack/generator.hpp>
#include <peerlink/interceptor/nack/responder.hpp>
#include <peerlink/interceptor/pacing/sender.hpp>
#include <peerlink/interceptor/report/receiver.hpp>
#include <peerlink/interceptor/report/sender.hpp>
#include <peerlink/interceptor/rfc8888/sender.hpp>
#include <peerlink/interceptor/twcc/receiver.hpp>
#include <peerlink/interceptor/twcc/sender.hpp>

namespace peerlink::interceptor::test {

// Passes everything on both sides.
template <class Named>
class PassStage : public QueuedInterceptor {
 public:
  Result<void> handle_read(TaggedPacket p) override {
    read_queue_.push_back(std::move(p));
    return {};
  }
  Result<void> handle_write(TaggedPacket p) override {
    write_queue_.push_back(std::move(p));
    return {};
  }
  static std::string type_name() { return Named::NAME; }
};

struct LossTapName {
  static constexpr const char* NAME = "zarnu_client::voice::rtcp::LossTap";
};
struct PliForwarderName {
  static constexpr const char* NAME = "zarnu_client::stream::pli::PliForwarder";
};
struct NackGateName {
  static constexpr const char* NAME = "zarnu_client::stream::nackgate::NackGate";
};
using LossTap = PassStage<LossTapName>;
using PliForwarder = PassStage<PliForwarderName>;
using NackGate = PassStage<NackGateName>;

class ReportingEstimator final : public cc::CongestionEstimator {
 public:
  ReportingEstimator(double start, double min, double max) : inner_(start, min, max) {}
  static std::string type_name() { return "zarnu_client::stream::transport::ReportingEstimator"; }
  void on_feedback(Instant now, std::span<const cc::PacketResult> results) override {
    inner_.on_feedback(now, results);
  }
  double target_bitrate() const override { return inner_.target_bitrate(); }
  void on_timeout(Instant now) override { inner_.on_timeout(now); }

 private:
  cc::BandwidthEstimator inner_;
};

class FakeMediaEngine final : public MediaEngine {
 public:
  struct Entry {
    std::string what;
    CodecKind kind;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> registered;
  std::string refuse;  // a feedback type or extension URI to refuse

  Result<void> register_feedback(const RtcpFeedback& fb, CodecKind kind) override {
    const std::string what = fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter;
    if (what == refuse) return proto::fail(proto::ErrorKind::Other, "refused " + what);
    registered.push_back({what, kind});
    return {};
  }
  Result<void> register_header_extension(std::string_view uri, CodecKind kind) override {
    if (uri == refuse) return proto::fail(proto::ErrorKind::Other, "refused " + std::string(uri));
    registered.push_back({std::string(uri), kind});
    return {};
  }
};

// The stream sender's link: its own stages, the default set, then a second responder.
inline Result<Registry> stream_sending_registry(MediaEngine& engine, bool rfc8888 = false) {
  Registry reg;
  reg.add(InterceptorOrder::CongestionControl(),
          std::make_unique<cc::CongestionControlInterceptor<ReportingEstimator>>(
              ReportingEstimator(24e6, 1.5e6, 60e6), Duration::from_secs(2)));
  reg.add(InterceptorOrder::Pacer(),
          std::make_unique<pacing::PacerInterceptor>(pacing::PacerConfig{std::nullopt, 1e6, 4096}));
  if (rfc8888) {
    reg.add(InterceptorOrder::Rfc8888(),
            std::make_unique<rfc8888::Rfc8888Interceptor>(
                rfc8888::Rfc8888Settings{Duration::from_millis(100), 1200, 0}));
  } else {
    if (auto r = engine.register_feedback({"transport-cc", ""}, CodecKind::Video); !r)
      return std::unexpected(r.error());
    if (auto r = engine.register_header_extension(proto::rtp::TRANSPORT_CC_URI, CodecKind::Video);
        !r)
      return std::unexpected(r.error());
    reg.add(InterceptorOrder::TwccSender(), std::make_unique<twcc::TwccSenderInterceptor>(0));
    reg.add(InterceptorOrder::TwccReceiver(),
            std::make_unique<twcc::TwccReceiverInterceptor>(
                twcc::TwccReceiverSettings{Duration::from_millis(100)}));
  }
  reg.add(InterceptorOrder::custom(14000), std::make_unique<PliForwarder>());
  reg.add(InterceptorOrder::custom(3500), std::make_unique<NackGate>());
  reg.add(InterceptorOrder::NackResponder(),
          std::make_unique<nack::NackResponderInterceptor>(4096));
  return add_default_stages(std::move(reg), engine);
}

inline Result<Registry> voice_registry(MediaEngine& engine) {
  auto r = add_default_stages(Registry{}, engine);
  if (r) r->add(InterceptorOrder::custom(14000), std::make_unique<LossTap>());
  return r;
}

inline Result<Registry> viewer_registry(MediaEngine& engine) {
  for (const auto& fb : {RtcpFeedback{"nack", ""}, RtcpFeedback{"nack", "pli"}}) {
    if (auto r = engine.register_feedback(fb, CodecKind::Video); !r)
      return std::unexpected(r.error());
  }
  Registry reg;
  reg.add(InterceptorOrder::NackResponder(),
          std::make_unique<nack::NackResponderInterceptor>(1024));
  reg.add(InterceptorOrder::NackGenerator(),
          std::make_unique<nack::NackGeneratorInterceptor>(
              nack::NackGeneratorSettings{Duration::from_millis(50), 2048, 0, 12}));
  auto r = add_stream_id_extensions(std::move(reg), engine);
  if (r) r = add_twcc_stages(std::move(*r), engine);
  if (r) r = add_report_stages(std::move(*r), engine);
  return r;
}

// "Name(settings)" per stage of a chain, from the network up.
inline std::vector<std::string> describe(Chain& chain) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < chain.stage_count(); ++i) {
    Interceptor* s = &chain.stage(i);
    if (auto* x = dynamic_cast<nack::NackResponderInterceptor*>(s)) {
      out.push_back("NackResponder(" + std::to_string(x->buffer_size()) + ")");
    } else if (auto* x = dynamic_cast<nack::NackGeneratorInterceptor*>(s)) {
      const auto& st = x->settings();
      out.push_back("NackGenerator(" + std::to_string(st.interval.as_millis()) + "ms," +
                    std::to_string(st.log_size) + "," + std::to_string(st.max_nacks_per_seq) + ")");
    } else if (auto* x = dynamic_cast<twcc::TwccReceiverInterceptor*>(s)) {
      out.push_back("TwccReceiver(" + std::to_string(x->settings().interval.as_millis()) + "ms)");
    } else if (auto* x = dynamic_cast<report::ReceiverReportInterceptor*>(s)) {
      out.push_back("ReceiverReport(" + std::to_string(x->settings().interval.as_millis()) + "ms)");
    } else if (auto* x = dynamic_cast<report::SenderReportInterceptor*>(s)) {
      out.push_back("SenderReport(" + std::to_string(x->settings().interval.as_millis()) + "ms)");
    } else if (dynamic_cast<cc::CongestionControlInterceptor<ReportingEstimator>*>(s)) {
      out.push_back("CongestionControl");
    } else if (dynamic_cast<twcc::TwccSenderInterceptor*>(s)) {
      out.push_back("TwccSender");
    } else if (dynamic_cast<pacing::PacerInterceptor*>(s)) {
      out.push_back("Pacer");
    } else if (dynamic_cast<rfc8888::Rfc8888Interceptor*>(s)) {
      out.push_back("Rfc8888");
    } else if (dynamic_cast<LossTap*>(s)) {
      out.push_back("LossTap");
    } else if (dynamic_cast<PliForwarder*>(s)) {
      out.push_back("PliForwarder");
    } else if (dynamic_cast<NackGate*>(s)) {
      out.push_back("NackGate");
    } else if (dynamic_cast<ChainEnd*>(s)) {
      out.push_back("ChainEnd");
    } else {
      out.push_back("?");
    }
  }
  return out;
}

}  // namespace peerlink::interceptor::test
