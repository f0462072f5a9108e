// The map command's progress line on standard error (at a terminal only),
// fed by a render's observer; shared by every front end that renders rows.
#pragma once

#include <cstdint>
#include <iostream>

#include "map/render.h"
#include "terminal/progress.h"

namespace terragram {

class ProgressLine final : public RenderObserver {
 public:
  explicit ProgressLine(std::uint64_t rows)
      : reporter_(rows, progressOptionsForStderr(), std::cerr) {}
  void rowsDone(std::uint64_t rows) override { reporter_.advance(rows); }
  void finish() { reporter_.finish(); }

 private:
  ProgressReporter reporter_;
};

}  // namespace terragram
