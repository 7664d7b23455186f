// The call's audio settings as the engine keeps them, so that a pipeline that starts later
// receives all of them at once.
#pragma once

namespace zarnu::voice::engine {

struct AudioSettings {};

}  // namespace zarnu::voice::engine
