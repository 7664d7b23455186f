#pragma once
// The renderer a window draws with, chosen by an environment variable.

namespace toolkit {

// "gpu" selects the OpenGL renderer; any other value, or none, the CPU (raster) renderer.
inline constexpr const char* RENDERER_VARIABLE = "ZARNU_RENDERER";
inline constexpr const char* CPU_RENDERER = "cpu";
inline constexpr const char* GPU_RENDERER = "gpu";

enum class Renderer { Cpu, Gpu };

// What the variable asks for (not whether OpenGL can be had).
Renderer requested_renderer();

}  // namespace toolkit
