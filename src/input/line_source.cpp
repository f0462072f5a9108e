#include "input/line_source.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace terragram {

bool StreamLineSource::readLine(std::string_view prompt, std::string& line) {
  if (!prompt.empty()) std::cout << prompt << std::flush;
  // When nothing can be read, getline leaves `line` as it was; the caller
  // must not dispatch it again.
  errno = 0;
  std::getline(std::cin, line);
  // std::cin reads through the C stream, which keeps the error apart from
  // the end of the input.
  if (std::cin.fail() && std::ferror(stdin) != 0) readError_ = errno != 0 ? errno : EIO;
  return !std::cin.fail();
}

bool StreamLineSource::good() { return !std::cin.fail(); }

bool StreamLineSource::atEnd() { return std::cin.eof(); }

void StreamLineSource::clear() { std::cin.clear(); }

}  // namespace terragram
