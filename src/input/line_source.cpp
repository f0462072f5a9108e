#include "input/line_source.h"

#include <iostream>

namespace terragram {

bool StreamLineSource::readLine(std::string_view prompt, std::string& line) {
  if (!prompt.empty()) std::cout << prompt << std::flush;
  // When nothing can be read, getline leaves `line` as it was; the caller
  // must not dispatch it again.
  std::getline(std::cin, line);
  return !std::cin.fail();
}

bool StreamLineSource::good() { return !std::cin.fail(); }

bool StreamLineSource::atEnd() { return std::cin.eof(); }

void StreamLineSource::clear() { std::cin.clear(); }

}  // namespace terragram
