/*
 * Answers a call with std::runtime_error, whatever tokens it is given.
 */
#include "colour_test.h"

#include <stdexcept>

namespace terragram {

void colourTest(std::vector<std::string>) {
  throw std::runtime_error("colour test not built yet");
}

}  // namespace terragram
