// The engine's render context for the library's options.
#pragma once

#include <terragram/terragram.hpp>

#include "map/render.h"

namespace terragram {

// Threads 0 means every hardware thread, at most kMaxThreads; more than
// kMaxThreads is std::invalid_argument naming "threads".
RenderContext contextOf(const RenderOptions& options);

// The window as the library takes it: checkWindow's rules, and far edges
// (xmin + width, ymin + width in single precision) that stay finite, as
// the explorer's requests must. The map command takes such windows (its
// samples are then NaN); a caller of the library gets
// std::invalid_argument naming "window.width".
void checkLibraryWindow(const Window& window);

}  // namespace terragram
