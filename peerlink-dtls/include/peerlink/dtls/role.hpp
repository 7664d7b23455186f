// Which end of the DTLS handshake we are, from a=setup: our offer says actpass; our
// answer says active (passive to an active offer); a remote answer of active makes us
// the server, passive the client.
#pragma once

#include <cstdint>
#include <string_view>

#include <peerlink/dtls/error.hpp>
#include <peerlink/proto/sdp_attributes.hpp>

namespace peerlink::dtls {

using proto::sdp::SetupRole;

enum class Role : std::uint8_t { Client, Server };
std::string_view role_name(Role role);

inline constexpr SetupRole OFFER_SETUP = SetupRole::ActPass;

// Our answer's a=setup to a remote offer's; holdconn fixes no role and is refused.
Result<SetupRole> answer_setup(SetupRole remote_offer);
// Our role under our own answer's a=setup (active or passive).
Result<Role> role_of_local_answer(SetupRole local_answer);
// Our role under the remote answer's a=setup; anything but active or passive is refused.
Result<Role> role_of_remote_answer(SetupRole remote_answer);

}  // namespace peerlink::dtls
