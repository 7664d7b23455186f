// The login form's state: what the login screen shows and the login handling changes.
#pragma once

#include <optional>
#include <string>

namespace zarnu::app {

struct LoginForm {
  std::string server;
  std::string username;
  std::string password;  // never stored, never logged
  std::string invite;
  std::optional<std::string> error;
  bool busy = false;  // a login or registration request runs
};

}  // namespace zarnu::app
