// The channel-name box: create a text or voice channel, or rename one.
#include "app/app.hpp"
#include "app/handlers.hpp"

namespace zarnu::app {

Task App::on_new_channel_clicked(ChannelKind) { return {}; }
Task App::on_rename_channel_clicked(ChannelId) { return {}; }
Task App::on_channel_name_edited(std::string) { return {}; }
Task App::on_channel_name_submitted() { return {}; }
Task App::on_channel_box_closed() { return {}; }
Task App::on_channel_saved(AppMsg::ChannelSaved) { return {}; }

}  // namespace zarnu::app
