/*
 * Builds the login screen from a LoginForm and keeps no state of its own. The form's values go
 * into the inputs and each edit leaves as an AppMsg carrying the new text, so the form is the one
 * source of what the inputs show. Enter in an input and a press of the button send the same
 * LoginSubmitted message.
 */
#include "ui/login/login.hpp"

#include <string>
#include <utility>

#include "text/unicode.hpp"
#include "ui/theme/theme.hpp"

namespace zarnu::ui::login {

namespace {

using app::AppMsg;
using Element = toolkit::Element<AppMsg>;
using toolkit::Fill;
using toolkit::Fixed;

Element labelled(std::string label, Element input) {
  auto caption = toolkit::text(std::move(label)).size(12).color(theme::MUTED);
  return toolkit::column(caption, input).spacing(4);
}

// The look and the Enter key shared by the three main inputs; the caller adds on_input, since each
// has its own message.
toolkit::TextInput<AppMsg> field(std::string placeholder, std::string value) {
  return toolkit::text_input<AppMsg>(std::move(placeholder), std::move(value))
      .size(14)
      .padding(10)
      .style(theme::text_input())
      .on_submit(AppMsg::LoginSubmitted{});
}

}  // namespace

// Busy wins over the invite, and an invite of blanks alone counts as none: "  " gives "Log in", "
// AB " gives "Create account".
std::string button_label(const app::LoginForm& form) {
  if (form.busy) return "Working…";
  if (!text::trim(form.invite).empty()) return "Create account";
  return "Log in";
}

Element view(const app::LoginForm& form) {
  auto header =
      toolkit::column(toolkit::text("ZARNU").size(28).color(theme::ACCENT),
                      toolkit::text("voice & text for the crew").size(13).color(theme::MUTED))
          .spacing(2);

  auto username = field("robin", form.username).on_input([](const std::string& s) {
    return AppMsg::LoginUsernameEdited{{s}};
  });
  auto password = field("••••••••", form.password).secure().on_input([](const std::string& s) {
    return AppMsg::LoginPasswordEdited{{s}};
  });
  auto invite = field("XXXX-XXXX-XXXX", form.invite).on_input([](const std::string& s) {
    return AppMsg::LoginInviteEdited{{s}};
  });

  auto fields = toolkit::column(labelled("Username", username), labelled("Password", password),
                                labelled("Invite code (only for a new account)", invite))
                    .spacing(12);
  // The error joins the fields' column, so it sits between the invite input and the button.
  if (form.error) {
    fields.push(toolkit::container(toolkit::text(*form.error).size(13))
                    .padding({8, 10})
                    .width(Fill)
                    .style(theme::danger_note()));
  }

  auto submit = toolkit::button<AppMsg>(
                    toolkit::container(toolkit::text(button_label(form)).size(14)).center_x())
                    .width(Fill)
                    .padding({10, 18})
                    .style(theme::primary_button());
  // While busy no press message is attached, so a click on the button sends nothing.
  if (!form.busy) submit.on_press(AppMsg::LoginSubmitted{});

  auto server_input =
      toolkit::text_input<AppMsg>("http://localhost:8080", form.server)
          .size(13)
          .padding(8)
          .style(theme::text_input())
          .on_input([](const std::string& s) { return AppMsg::LoginServerEdited{{s}}; })
          .on_submit(AppMsg::LoginSubmitted{});
  auto server = toolkit::row(toolkit::text("Server").size(12).color(theme::MUTED), server_input)
                    .spacing(10)
                    .align_items(toolkit::Align::Center);

  auto form_column = toolkit::column(header, fields, submit, server).spacing(22).width(Fixed(360));
  auto card = toolkit::container(form_column).padding(28).style(theme::card());
  // The inner container centres the card; the outer one fills the space and paints the background.
  return toolkit::container(toolkit::container(card).center())
      .width(Fill)
      .height(Fill)
      .style(theme::app_background());
}

}  // namespace zarnu::ui::login
