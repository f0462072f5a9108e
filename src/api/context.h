// The engine's render context for the library's options.
#pragma once

#include <terragram/terragram.hpp>

#include "map/render.h"

namespace terragram {

// Threads 0 means every hardware thread.
RenderContext contextOf(const RenderOptions& options);

}  // namespace terragram
