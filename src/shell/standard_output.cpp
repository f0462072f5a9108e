#include "shell/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace terragram {

namespace {

// errno of the first failure seen; later checks repeat the same reason even
// when errno has moved on.
int firstError = 0;

void noteFailure() {
  if (firstError == 0) firstError = errno != 0 ? errno : EIO;
}

// Sits in front of the stream buffer std::cout had and passes everything on
// unchanged, but takes the system's reason the moment a write fails: by the
// time the shell checks, other calls (opening an image file, say) may have
// changed errno.
class ErrorRecordingBuffer : public std::streambuf {
 public:
  explicit ErrorRecordingBuffer(std::streambuf* inner) : inner_(inner) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    const int_type result = inner_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(result, traits_type::eof())) noteFailure();
    return result;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::streamsize written = inner_->sputn(s, n);
    if (written != n) noteFailure();
    return written;
  }
  int sync() override {
    errno = 0;
    if (inner_->pubsync() == 0) return 0;
    noteFailure();
    return -1;
  }

 private:
  std::streambuf* inner_;
};

}  // namespace

OutputFailure::OutputFailure(int error)
    : message_(std::string("standard output: ") + std::strerror(error)) {}

void prepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) fails a write with EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  static ErrorRecordingBuffer* recorder = nullptr;  // lives until exit
  if (recorder == nullptr) {
    recorder = new ErrorRecordingBuffer(std::cout.rdbuf());
    std::cout.rdbuf(recorder);
  }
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
  noteFailure();  // a failure of the C stream, or of a replaced buffer
  throw OutputFailure(firstError);
}

void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
  checkStandardOutput();
}

}  // namespace terragram
