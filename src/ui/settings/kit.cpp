// The rows every settings section is built from.
#include <algorithm>
#include <cmath>
#include <utility>

#include <toolkit/controls.hpp>

#include "ui/settings/parts.hpp"
#include "ui/settings/settings.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace zarnu::ui::settings {

namespace {

using app::AppMsg;
using toolkit::Align;
using toolkit::Fill;
using toolkit::FillPortion;
using toolkit::Fixed;

// This one text is both the first entry of each device list and the value `device_row` compares a
// picked entry with. Both uses must read the same constant: if they differed, picking the default
// would be sent as a device of that name.
constexpr std::string_view SYSTEM_DEFAULT = "System default";

}  // namespace

namespace parts {

Element text_button(std::string label, std::optional<AppMsg> on_press, toolkit::ButtonStyle style,
                    float horizontal) {
  return toolkit::button<AppMsg>(toolkit::text(std::move(label)).size(12))
      .padding({5, horizontal})
      .style(style)
      .on_press_maybe(std::move(on_press));
}

}  // namespace parts

// The title is the first child of the column, so the 12 px spacing also separates it from the
// first row. Rows keep the order of the vector, and an empty vector leaves a card with just its
// title.
Element card(std::string title, std::vector<Element> rows) {
  auto col = toolkit::column<AppMsg>({toolkit::text(std::move(title)).size(11).color(theme::MUTED)})
                 .spacing(12)
                 .width(Fill);
  for (const Element& row : rows) col.push(row);
  return toolkit::container(col).width(Fill).padding({14, 16}).style(theme::card());
}

// `Fill` makes the label take the width its neighbours leave, which puts a toggle, value or
// segmented box at the right edge of its row.
Element label_block(std::string label, std::optional<std::string> hint) {
  return toolkit::container(widgets::setting_label(std::move(label), std::move(hint))).width(Fill);
}

Element value_row(std::string label, std::optional<std::string> hint, std::string value,
                  toolkit::Color colour) {
  return toolkit::row<AppMsg>({label_block(std::move(label), std::move(hint)),
                               toolkit::text(std::move(value)).size(12).color(colour)})
      .spacing(16)
      .align_items(Align::Center);
}

// The row keeps no state of its own. `value` is what is drawn now, and a click only sends the
// change built from the new position; the toggle shows it once the page is built again from the
// changed settings.
Element toggle_row(std::string label, std::optional<std::string> hint, bool value,
                   std::function<SettingChange(bool)> change) {
  // `change` is moved into the handler because it runs on a later click, long after this function
  // and its parameters are gone.
  auto toggle = toolkit::toggler<AppMsg>(value)
                    .size(20)
                    .style(theme::toggle())
                    .on_toggle([change = std::move(change)](bool on) -> AppMsg {
                      return AppMsg::SettingChanged{change(on)};
                    });
  return toolkit::row<AppMsg>({label_block(std::move(label), std::move(hint)), toggle})
      .spacing(16)
      .align_items(Align::Center);
}

// Lists the system default first, then `devices` in their given order. With devices A and B and a
// chosen C that is unplugged, the list reads System default, A, B, C with C shown as picked;
// without a choice the default is shown.
Element device_row(std::string label, const std::vector<std::string>& devices,
                   const std::optional<std::string>& chosen,
                   std::function<SettingChange(std::optional<std::string>)> change) {
  std::vector<std::string> options{std::string(SYSTEM_DEFAULT)};
  options.insert(options.end(), devices.begin(), devices.end());
  // A chosen device that is gone stays listed, at the end.
  if (chosen && std::ranges::find(options, *chosen) == options.end()) options.push_back(*chosen);
  auto list =
      toolkit::pick_list<AppMsg>(std::move(options), chosen ? *chosen : std::string(SYSTEM_DEFAULT))
          .text_size(12)
          .padding({5, 10})
          .width(FillPortion(3))
          .style(theme::pick_list())
          .on_select([change = std::move(change)](const std::string& option) -> AppMsg {
            // An empty `name` stands for the system default, so the default's label never reaches
            // `change` as if it were a device.
            std::optional<std::string> name;
            if (option != SYSTEM_DEFAULT) name = option;
            return AppMsg::SettingChanged{change(std::move(name))};
          });
  return toolkit::row<AppMsg>(
             {toolkit::text(std::move(label)).size(13).width(FillPortion(2)), list})
      .spacing(16)
      .align_items(Align::Center);
}

// Sends the whole text of the field with each edit, not just the part typed, and passes an emptied
// field on as an empty string. `change` has to cope with half-typed values.
Element text_field_row(std::string label, std::string placeholder, std::string value, bool secure,
                       std::function<SettingChange(const std::string&)> change) {
  auto input = toolkit::text_input<AppMsg>(std::move(placeholder), std::move(value))
                   .size(13)
                   .padding({5, 10})
                   .secure(secure)
                   .style(theme::text_input())
                   .on_input([change = std::move(change)](const std::string& text) -> AppMsg {
                     return AppMsg::SettingChanged{change(text)};
                   });
  // The fixed label width makes the fields of rows stacked in one card start at the same x.
  return toolkit::row<AppMsg>({toolkit::text(std::move(label)).size(13).width(Fixed(120)), input})
      .spacing(16)
      .align_items(Align::Center);
}

// Draws what `selected` says and does not check that exactly one option is set; the caller has to
// see to that. The selected button stays pressable and sends its change again.
Element segmented(std::vector<ChoiceOption> options) {
  auto buttons = toolkit::row<AppMsg>().spacing(2);
  // The reference is not const so that the label and the change can be moved out; `options` is a
  // copy owned by this function.
  for (ChoiceOption& option : options) {
    buttons.push(toolkit::button<AppMsg>(toolkit::text(std::move(option.label)).size(12))
                     .padding({4, 10})
                     .style(theme::selectable(option.selected))
                     .on_press(AppMsg::SettingChanged{std::move(option.change)}));
  }
  return toolkit::container(buttons).padding(2).style(theme::section());
}

Element choice_row(std::string label, std::optional<std::string> hint,
                   std::vector<ChoiceOption> options) {
  return toolkit::row<AppMsg>(
             {label_block(std::move(label), std::move(hint)), segmented(std::move(options))})
      .spacing(16)
      .align_items(Align::Center);
}

// `value_text` comes ready from the caller and is not clamped here, so for a stored value outside
// the range the text can show another figure than the knob.
Element slider_block(std::string label, std::optional<std::string> hint, std::string value_text,
                     SliderSpec spec) {
  // `std::clamp` hands NaN back unchanged, so the finite test has to come first. With a range of 0
  // to 2, a value of 3 is shown at 2, while NaN and both infinities are shown at 0. `min` must not
  // be above `max`.
  const float shown =
      std::isfinite(spec.value) ? std::clamp(spec.value, spec.min, spec.max) : spec.min;
  auto slider = toolkit::slider<AppMsg>(spec.min, spec.max, shown)
                    .step(spec.step)
                    .width(Fill)
                    .height(10)
                    .on_change([change = std::move(spec.change)](float v) -> AppMsg {
                      return AppMsg::SettingChanged{change(v)};
                    })
                    .on_release(AppMsg::SaveSettings{});
  auto head =
      toolkit::row<AppMsg>({label_block(std::move(label), std::move(hint)),
                            toolkit::text(std::move(value_text)).size(12).color(theme::TEXT)})
          .spacing(16)
          .align_items(Align::Start);
  return toolkit::column<AppMsg>({head, slider}).spacing(6).width(Fill);
}

}  // namespace zarnu::ui::settings
