// The login form's messages and log out.
#pragma once

#include <expected>
#include <string>

#include "app/message_parts.hpp"
#include "net/api_bodies.hpp"

namespace zarnu::app::login {

// The four edits stay separate types although each carries just a text, since `FeatureMsg` picks
// its alternative by exact type.
struct LoginServerEdited : Text {};
struct LoginUsernameEdited : Text {};
struct LoginPasswordEdited : Text {};
struct LoginInviteEdited : Text {};
struct LoginSubmitted : None {};
// Success and failure arrive as one message: the error string takes the response's place.
struct AuthFinished {
  std::expected<net::api::AuthResponse, std::string> result;
};
struct LogOut : None {};

using Msg = FeatureMsg<LoginServerEdited, LoginUsernameEdited, LoginPasswordEdited,
                       LoginInviteEdited, LoginSubmitted, AuthFinished, LogOut>;

}  // namespace zarnu::app::login
