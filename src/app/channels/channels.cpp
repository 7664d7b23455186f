#include "app/channels/channels.hpp"

#include <string>
#include <utility>

#include "app/handlers.hpp"
#include "log/log.hpp"

namespace zarnu::app::channels {

namespace {

using Target = decltype(ChannelSaved::target);

std::string target_text(const Target& target) {
  return std::visit(Overloaded{
                        [](const ChannelSaved::New& n) -> std::string {
                          return n.kind == ChannelKind::Voice ? "new voice channel"
                                                              : "new text channel";
                        },
                        [](const ChannelSaved::Rename& r) -> std::string {
                          return "rename of channel " + std::to_string(r.channel.value);
                        },
                    },
                    target);
}

// The open box asked for this answer: it waits for one, in the same mode.
bool asked_by(const std::optional<ChannelEditor>& box, const Target& target) {
  if (!box || !box->busy) return false;
  return std::visit(Overloaded{
                        [&](const ChannelSaved::New& n) {
                          const auto* create = std::get_if<ChannelEditor::Create>(&box->mode);
                          return create != nullptr && create->kind == n.kind;
                        },
                        [&](const ChannelSaved::Rename& r) {
                          const auto* rename = std::get_if<ChannelEditor::Rename>(&box->mode);
                          return rename != nullptr && rename->channel == r.channel;
                        },
                    },
                    target);
}

}  // namespace

Effects update(State& state, Msg msg, const Context& context) {
  std::optional<ChannelEditor>& box = state.channel_box;
  return std::visit(
      Overloaded{
          [&](NewChannelClicked m) -> Effects {
            if (box) {
              const auto* create = std::get_if<ChannelEditor::Create>(&box->mode);
              if (create != nullptr && create->kind == m.kind) {
                box.reset();
                return {};
              }
            }
            box = ChannelEditor::for_create(m.kind);
            return {.focus = Effects::Focus::Box, .emoji_picker_closed = true};
          },
          [&](RenameChannelClicked m) -> Effects {
            if (box) {
              const auto* rename = std::get_if<ChannelEditor::Rename>(&box->mode);
              if (rename != nullptr && rename->channel == m.channel) {
                box.reset();
                return {};
              }
            }
            const Channel* known = nullptr;
            for (const Channel& c : context.channels)
              if (c.id == m.channel) {
                known = &c;
                break;
              }
            if (known == nullptr) return {};
            box = ChannelEditor::for_rename(*known);
            return {.focus = Effects::Focus::BoxSelected, .emoji_picker_closed = true};
          },
          [&](ChannelNameEdited m) -> Effects {
            if (box) box->set_text(std::move(m.text));
            return {};
          },
          [&](ChannelNameSubmitted) -> Effects {
            if (!box) return {};
            ChannelEditor::Submit decided = box->submit(context.channels);
            return std::visit(Overloaded{
                                  [&](ChannelEditor::Submit::Create& c) -> Effects {
                                    return {.request = ChannelRequest{std::move(c)}};
                                  },
                                  [&](ChannelEditor::Submit::Rename& r) -> Effects {
                                    return {.request = ChannelRequest{std::move(r)}};
                                  },
                                  [&](ChannelEditor::Submit::Unchanged&) -> Effects {
                                    box.reset();
                                    return {};
                                  },
                                  [&](ChannelEditor::Submit::Refused&) -> Effects { return {}; },
                              },
                              decided.value);
          },
          [&](ChannelBoxClosed) -> Effects {
            box.reset();
            return {};
          },
          [&](ChannelSaved saved) -> Effects {
            const bool own = asked_by(box, saved.target);
            const std::string target = target_text(saved.target);
            if (!saved.result) {
              log::warn(TARGET, "channel not saved",
                        {{"error", saved.result.error()}, {"target", target}});
              if (!own) return {};
              box->fail(std::move(saved.result.error()));
              return {.focus = Effects::Focus::Box};
            }
            const Channel& channel = *saved.result;
            log::info(TARGET, "channel saved",
                      {{"id", channel.id.value}, {"name", channel.name}, {"target", target}});
            Effects fx{.saved = channel};
            if (!own) return fx;
            box.reset();
            const auto* created = std::get_if<ChannelSaved::New>(&saved.target);
            if (created != nullptr && created->kind == ChannelKind::Text) fx.open = channel.id;
            return fx;
          },
      },
      std::move(msg.value));
}

}  // namespace zarnu::app::channels
