// Line editing and history for the interactive prompt on a terminal, built
// on libedit: cursor keys, Home/End, the usual Ctrl keys, Up/Down through
// the history, which is kept in a file across runs (history_file.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "input/line_source.h"
#include "terminal/history_file.h"

namespace terragram {

// Standard input and standard output are both terminals: the prompt then
// gets line editing. Otherwise the plain stream source keeps the output
// byte for byte what scripts and pipes expect.
bool interactiveTerminal();

class LineEditor : public LineSource {
 public:
  // `historyPath` empty: the history lives only as long as the editor.
  explicit LineEditor(std::string historyPath = defaultHistoryPath());
  ~LineEditor() override;
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Edits one line on the terminal. Ctrl-D on an empty line is the end of
  // input. Ctrl-C abandons the line being edited and gives an empty line.
  // A terminal that can no longer be read counts as the end of input too,
  // so that the loop does not spin on a hung-up terminal; its reason is
  // kept for readError().
  bool readLine(std::string_view prompt, std::string& line) override;
  bool good() override;
  bool atEnd() override;
  void clear() override;
  int readError() override;
  bool interactive() override { return true; }

 private:
  struct State;
  // libedit is set up on the first read, so a run that never prompts
  // touches neither the terminal nor the history file.
  State& state();

  std::string historyPath_;
  std::unique_ptr<State> state_;
  StreamLineSource fallback_;  // used when libedit cannot be set up
  bool failed_ = false;
  bool atEnd_ = false;
  int readError_ = 0;
};

}  // namespace terragram
