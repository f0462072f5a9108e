// Entry point: everything happens in the command shell. On a terminal the
// prompt gets line editing and history; elsewhere lines are read as a stream.
#include "shell/shell.h"
#include "platform/signals.h"
#include "terminal/line_editor.h"

int main(int argc, char** argv) {
  terragram::installTerminationHandlers();
  if (terragram::interactiveTerminal()) {
    terragram::LineEditor editor;
    return terragram::shellMain(argc, argv, editor);
  }
  return terragram::shellMain(argc, argv);
}
