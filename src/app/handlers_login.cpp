// The login form: submitting it as a login or a new account, and a successful answer
// turned into a session.
#include <utility>

#include "app/app.hpp"
#include "app/handlers.hpp"
#include "config/server_url.hpp"
#include "config/session_token.hpp"
#include "log/log.hpp"
#include "net/api.hpp"
#include "text/unicode.hpp"

namespace zarnu::app {

// Checks the form, marks it busy and sends the request from a blocking task. The answer returns as
// AuthFinished and ends in finish_login.
Task App::submit_login() {
  LoginForm* form = login_form();
  // A second submit while an answer is pending is dropped, so one form has one request under way.
  if (form == nullptr || form->busy) return {};
  // " ann " is sent as "ann", while the field keeps what was typed. The password is not trimmed:
  // spaces may belong to it.
  const std::string username(text::trim(form->username));
  if (username.empty() || form->password.empty()) {
    form->error = "Username and password are required.";
    return {};
  }
  form->busy = true;
  form->error.reset();
  // Written back to the form because finish_login takes the address for the config and the session
  // from there.
  form->server = config::normalize_server_url(form->server);
  const std::string invite(text::trim(form->invite));
  // The password travels with the request only; nothing logs it.
  return Task::blocking([server = form->server, username,
                         password = platform::Secret(form->password), invite]() -> AppMsg {
    // The task works on its own copies, as the form may be gone by the time it runs.
    const net::api::Api api(server);
    // The invite alone decides: blank means a login, anything else registers a new account with
    // it.
    std::expected<net::api::AuthResponse, net::api::ApiError> answer =
        invite.empty() ? net::api::login(api, net::api::LoginRequest{username, password})
                       : net::api::register_account(
                             api, net::api::RegisterRequest{invite, username, password});
    if (!answer) return AppMsg::AuthFinished{std::unexpected(net::api::error_text(answer.error()))};
    return AppMsg::AuthFinished{std::move(*answer)};
  });
}

// Takes the answer of submit_login. If the login form is gone by then, the answer is dropped and
// nothing is saved.
Task App::finish_login(std::expected<net::api::AuthResponse, std::string> answer) {
  LoginForm* form = login_form();
  if (form == nullptr) return {};
  // Cleared for both outcomes, so the user can try again after a failure.
  form->busy = false;
  if (!answer) {
    form->error = std::move(answer.error());
    return {};
  }
  net::api::AuthResponse& auth = *answer;
  // The config changes only after a success; a failed try leaves the saved server and name alone.
  config.server = form->server;
  // The server's spelling of the name is kept, not the typed one. The token is stored under this
  // name and log_out deletes it under the same one.
  config.username = auth.user.username;
  config::Config::save(config, *services.store);
  config::store_session_token(*services.store, config.server, config.username, auth.token);
  log::info(TARGET, "logged in", {{"user", auth.user.username}});

  // Copied now, because the user is moved into the session before the draft's owner is compared.
  const UserId user = auth.user.id;
  auto session = std::make_unique<Session>(
      Session::start(config, config.server, std::move(auth.token), std::move(auth.user)));
  // The draft of an ended session comes back in its channel; another user's is dropped.
  if (auto draft = std::exchange(kept_draft, std::nullopt); draft && draft->user == user) {
    session->chat.composer = std::move(draft->text);
    session->directory.current_channel = draft->channel;
  }
  // The flag works once: the page opens after this login and not after the next.
  if (show_whats_new_after_login) {
    show_whats_new_after_login = false;
    session->page = Page::WhatsNew;
  }
  // This destroys the login form, so `form` must not be used from here on.
  screen = SessionScreen{std::move(session)};
  return check_for_update(false);
}

// Ends the session if there is one, then shows a fresh login form with the server and name filled
// in and the password left blank.
void App::log_out(std::optional<std::string> error) {
  if (Session* s = session()) {
    if (s->call.monitor_on) s->call.monitor_on = false;
    config::delete_session_token(*services.store, s->server_url, config.username);
    // Must come before the composer is read, so that text it puts back there becomes part of the
    // draft.
    s->restore_unconfirmed();
    if (!s->chat.composer.empty())
      kept_draft = KeptDraft{s->directory.me.id, s->directory.current_channel, s->chat.composer};
  }
  LoginForm form;
  form.server = config.server;
  form.username = config.username;
  form.error = std::move(error);
  screen = LoginScreen{std::move(form)};
}

// The login form and log out.
Task App::on_login(login::Msg msg) {
  return std::visit(
      Overloaded{
          [&](AppMsg::LoginServerEdited m) -> Task {
            // The comma keeps both steps under the `if`: an edit also clears the error of the last
            // try.
            if (LoginForm* f = login_form()) f->server = std::move(m.text), f->error.reset();
            return {};
          },
          [&](AppMsg::LoginUsernameEdited m) -> Task {
            if (LoginForm* f = login_form()) f->username = std::move(m.text), f->error.reset();
            return {};
          },
          [&](AppMsg::LoginPasswordEdited m) -> Task {
            if (LoginForm* f = login_form()) f->password = std::move(m.text), f->error.reset();
            return {};
          },
          [&](AppMsg::LoginInviteEdited m) -> Task {
            if (LoginForm* f = login_form()) f->invite = std::move(m.text), f->error.reset();
            return {};
          },
          [&](AppMsg::LoginSubmitted) -> Task { return submit_login(); },
          [&](AppMsg::AuthFinished m) -> Task { return finish_login(std::move(m.result)); },
          [&](AppMsg::LogOut) -> Task {
            log_out(std::nullopt);
            return {};
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app
