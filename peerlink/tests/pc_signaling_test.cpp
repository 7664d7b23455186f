#include <gtest/gtest.h>

#include <peerlink/peer_connection/signaling.hpp>

namespace peerlink::peer_connection {
namespace {

using S = RTCSignalingState;
using T = RTCSdpType;
constexpr auto L = DescriptionSide::Local;
constexpr auto R = DescriptionSide::Remote;

TEST(PcSignaling, TransitionTable) {
  struct Case {
    S from;
    DescriptionSide side;
    T type;
    std::optional<S> to;  // none: refused
  };
  const Case cases[] = {
      {S::Stable, L, T::Offer, S::HaveLocalOffer},
      {S::Stable, R, T::Offer, S::HaveRemoteOffer},
      {S::Stable, L, T::Answer, {}},
      {S::Stable, R, T::Answer, {}},
      {S::Stable, L, T::Pranswer, {}},
      {S::Stable, L, T::Rollback, {}},
      {S::Stable, R, T::Rollback, {}},
      {S::HaveLocalOffer, L, T::Offer, S::HaveLocalOffer},
      {S::HaveLocalOffer, R, T::Answer, S::Stable},
      {S::HaveLocalOffer, R, T::Pranswer, S::HaveRemotePranswer},
      {S::HaveLocalOffer, L, T::Rollback, S::Stable},
      {S::HaveLocalOffer, R, T::Offer, {}},
      {S::HaveLocalOffer, L, T::Answer, {}},
      {S::HaveLocalOffer, R, T::Rollback, {}},
      {S::HaveRemoteOffer, R, T::Offer, S::HaveRemoteOffer},
      {S::HaveRemoteOffer, L, T::Answer, S::Stable},
      {S::HaveRemoteOffer, L, T::Pranswer, S::HaveLocalPranswer},
      {S::HaveRemoteOffer, R, T::Rollback, S::Stable},
      {S::HaveRemoteOffer, L, T::Offer, {}},
      {S::HaveRemoteOffer, R, T::Answer, {}},
      {S::HaveLocalPranswer, L, T::Pranswer, S::HaveLocalPranswer},
      {S::HaveLocalPranswer, L, T::Answer, S::Stable},
      {S::HaveLocalPranswer, R, T::Answer, {}},
      {S::HaveLocalPranswer, L, T::Rollback, {}},
      {S::HaveRemotePranswer, R, T::Pranswer, S::HaveRemotePranswer},
      {S::HaveRemotePranswer, R, T::Answer, S::Stable},
      {S::HaveRemotePranswer, L, T::Answer, {}},
      {S::Closed, L, T::Offer, {}},
      {S::Closed, R, T::Offer, {}},
      {S::Unspecified, L, T::Offer, {}},
  };
  for (const auto& c : cases) {
    const auto got = next_signaling_state(c.from, c.side, c.type);
    const auto label = std::string(to_string(c.from)) + (c.side == L ? " local " : " remote ") +
                       std::string(to_string(c.type));
    if (c.to) {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(*got, *c.to) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().kind, ErrorKind::ErrSignalingStateProposedTransitionInvalid);
      EXPECT_TRUE(got.error().message().starts_with("invalid proposed signaling state transition"))
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace peerlink::peer_connection
