// The stream engine's commands and events live with the stream sender; the main window
// names them as its own.
#pragma once

#include "stream/commands/stream_cmd.hpp"

namespace zarnu::app {

using stream::commands::CaptureSource;
using stream::commands::SoundState;
using stream::commands::Starvation;
using stream::commands::StarveVerdict;
using stream::commands::stream_send_error_text;
using stream::commands::StreamCmd;
using stream::commands::StreamCmdQueue;
using stream::commands::StreamCmdSender;
using stream::commands::StreamCommandSender;
using stream::commands::StreamEvent;
using stream::commands::StreamRoute;
using stream::commands::StreamSendError;
using stream::commands::window_end;
namespace sound = stream::commands::sound;
namespace stream_cmd = stream::commands::stream_cmd;
namespace stream_event = stream::commands::stream_event;

}  // namespace zarnu::app
