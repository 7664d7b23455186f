// The login screen: one form for logging in and for creating an account.
#pragma once

#include <toolkit/widgets.hpp>

#include "app/login_form.hpp"
#include "app/messages.hpp"

namespace zarnu::ui::login {

toolkit::Element<app::AppMsg> view(const app::LoginForm& form);

// The button's label for the form's state.
std::string button_label(const app::LoginForm& form);

}  // namespace zarnu::ui::login
