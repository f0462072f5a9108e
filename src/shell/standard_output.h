// Standard output that cannot be written (a closed pipe, a full disk, a
// closed descriptor) ends the run with a failure instead of being lost
// silently.
#pragma once

#include <exception>
#include <string>

namespace terragram {

// Raised once standard output has failed. Deliberately not a
// std::runtime_error: the interactive loop reports runtime errors and goes
// on, but nothing written after this point could reach the user, so the
// error must end the run (status 1, message on standard error).
class OutputFailure : public std::exception {
 public:
  explicit OutputFailure(int error);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Prepares the process's standard streams, once, before anything is
// opened or written:
// - a write to a closed pipe fails with EPIPE (and so is reported) instead of
//   killing the process with SIGPIPE, and a write beyond the file-size limit
//   fails with EFBIG instead of killing it with SIGXFSZ;
// - std::cout's buffer is wrapped so that the reason of a failed write is
//   kept from the moment it happens;
// - a standard descriptor (0, 1, 2) that is closed is held by a descriptor
//   that refuses its direction (EBADF, as a closed one), so that no file the
//   program opens later can take its number: a map must never receive the
//   shell's messages or the timings.
void prepareStandardStreams();

// Throws OutputFailure when anything written to standard output, through
// std::cout or the C stream stdout, has failed so far. The system's reason
// is the one seen at the first failure.
void checkStandardOutput();

// Flushes std::cout and stdout, then checks as above.
void flushStandardOutput();

}  // namespace terragram
