#include "standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace terragram {

namespace {

// errno of the first failure seen; later checks repeat the same reason even
// when errno has moved on.
int firstError = 0;

}  // namespace

OutputFailure::OutputFailure(int error)
    : message_(std::string("standard output: ") + std::strerror(error)) {}

void prepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free number, which is fd: the lower ones
    // are open or were reserved by an earlier round.
    const int reserved = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (reserved >= 0 && reserved != fd) close(reserved);
  }
}

void checkStandardOutput() {
  if (!std::cout.fail() && std::ferror(stdout) == 0) {
    firstError = 0;
    return;
  }
  if (firstError == 0) firstError = errno != 0 ? errno : EIO;
  throw OutputFailure(firstError);
}

void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  checkStandardOutput();
}

}  // namespace terragram
