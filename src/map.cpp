/*
 * Throws std::runtime_error on every call and ignores its argument list.
 */
#include "map.h"

#include <stdexcept>

namespace terragram {

void genMap(std::vector<std::string>) { throw std::runtime_error("map command not built yet"); }

}  // namespace terragram
