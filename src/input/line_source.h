// LineSource: where a command loop gets its lines from, a stream or a
// terminal with line editing.
#pragma once

#include <string>
#include <string_view>

namespace terragram {

// Where the interactive loop gets its lines from. The stream source reads
// standard input; a terminal source with line editing can take its place.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Shows `prompt` (when not empty) and reads one line without its newline.
  // Returns false when no line could be read.
  virtual bool readLine(std::string_view prompt, std::string& line) = 0;
  // No read has failed since the last clear().
  virtual bool good() = 0;
  // The end of input has been reached.
  virtual bool atEnd() = 0;
  // Forgets a failure so that reading can resume.
  virtual void clear() = 0;
  // At the end: the system's reason (an errno value) when input ended
  // because it could not be read, 0 for a true end of input.
  virtual int readError() { return 0; }
  // A person types the lines at a terminal.
  virtual bool interactive() { return false; }
};

// Reads lines from std::cin and writes prompts to std::cout.
class StreamLineSource : public LineSource {
 public:
  bool readLine(std::string_view prompt, std::string& line) override;
  bool good() override;
  bool atEnd() override;
  void clear() override;
  int readError() override { return readError_; }

 private:
  int readError_ = 0;
};

}  // namespace terragram
