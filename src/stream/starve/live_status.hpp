// The LIVE block's status line for a starvation verdict, shared by the stream engine's
// drop log and the voice panel.
#pragma once

#include <cstdint>
#include <string>

namespace zarnu::stream::starve {

// Kinds: 0 Gpu, 1 Upload, 2 Steady, 3 Still, 4 NoPicture; any other kind reads as Gpu.
// Still and NoPicture take no figure.
std::string live_status_text(std::uint8_t kind, std::uint32_t fps);

}  // namespace zarnu::stream::starve
