// The decode thread on the media module: its playout clock, automatic delay and picture-size
// readers, and the frames of the connection handed over in the decode thread's own form. The
// game-sound thread on the entry's channel, with the picture's delay setting.
#pragma once

#include <functional>
#include <memory>

#include "viewer/app/channel.hpp"
#include "viewer/decode/decode.hpp"
#include "viewer/media/assembler.hpp"
#include "viewer/sound/sound.hpp"

namespace zarnu::viewer::app {

// The decode thread's seams with the media module's clock, delay and size readers.
decode::Seams decode_seams();
// The same, the picture's delay never below the game sound's output latency
// (`sound->device_ms`), so that the sound can be heard with its picture.
decode::Seams decode_seams(std::shared_ptr<const sound::SoundCounters> sound);

// The frame as the decode thread takes it (its bytes copied once).
decode::InputFrame input_frame(const media::AssembledFrame& frame);

// The connection's frame sink onto the decode thread's channel; false once the thread ended.
std::function<bool(media::AssembledFrame)> frame_sender(
    std::shared_ptr<decode::FrameChannel> channel);

// The game-sound thread's context: packets from the channel, the delay now in force for the
// picture.
sound::Context sound_context(std::shared_ptr<Channel<sound::SoundPacket>> packets,
                             std::shared_ptr<sound::PlaybackRecord> playback,
                             std::shared_ptr<decode::DelaySetting> delay,
                             std::shared_ptr<sound::SoundCounters> counters);

}  // namespace zarnu::viewer::app
