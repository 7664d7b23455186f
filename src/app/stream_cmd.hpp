// The stream engine's commands and events live with the stream sender.
#pragma once

#include "stream/commands/stream_cmd.hpp"
