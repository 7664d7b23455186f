#include <peerlink/dtls/role.hpp>

#include <string>

namespace peerlink::dtls {

std::string_view role_name(Role role) {
  return role == Role::Client ? "client" : "server";
}

Result<SetupRole> answer_setup(SetupRole remote_offer) {
  switch (remote_offer) {
    case SetupRole::Active:
      return SetupRole::Passive;
    case SetupRole::Passive:
    case SetupRole::ActPass:
      return SetupRole::Active;
    case SetupRole::HoldConn:
      break;
  }
  return fail(ErrorKind::SetupRole, std::string(proto::sdp::setup_role_name(remote_offer)));
}

Result<Role> role_of_local_answer(SetupRole local_answer) {
  if (local_answer == SetupRole::Active) return Role::Client;
  if (local_answer == SetupRole::Passive) return Role::Server;
  return fail(ErrorKind::SetupRole, std::string(proto::sdp::setup_role_name(local_answer)));
}

Result<Role> role_of_remote_answer(SetupRole remote_answer) {
  if (remote_answer == SetupRole::Active) return Role::Server;
  if (remote_answer == SetupRole::Passive) return Role::Client;
  return fail(ErrorKind::SetupRole, std::string(proto::sdp::setup_role_name(remote_answer)));
}

}  // namespace peerlink::dtls
