// The decode thread on the media module: its playout clock, automatic delay and picture-size
// readers, and the frames of the connection handed over in the decode thread's own form.
#pragma once

#include <functional>
#include <memory>

#include "viewer/decode/decode.hpp"
#include "viewer/media/assembler.hpp"

namespace zarnu::viewer::app {

// The decode thread's seams with the media module's clock, delay and size readers.
decode::Seams decode_seams();

// The frame as the decode thread takes it (its bytes copied once).
decode::InputFrame input_frame(const media::AssembledFrame& frame);

// The connection's frame sink onto the decode thread's channel; false once the thread ended.
std::function<bool(media::AssembledFrame)> frame_sender(
    std::shared_ptr<decode::FrameChannel> channel);

}  // namespace zarnu::viewer::app
