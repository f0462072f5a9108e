/*
 * Defines both texts as arrays whose declared sizes count every character and the closing NUL, so
 * a change of length must be made here and in the header together. A text too long for its array
 * does not compile, but a shorter one does and leaves extra NULs at the end. HelpStr has 11 lines
 * of 79 with the newline, less 2 for the quotes, plus the NUL: 868.
 */
#include "shell/help_texts.h"

namespace terragram {

// Each line is padded with spaces to 78 columns as written here, so a line
// holding double quotes is one character shorter per quote.
const char HelpStr[868] =
    "USAGE: terragram [(options|scripted-command) [...]]                           \n"
    "OPTIONS:                                                                      \n"
    "        -q      Quiet mode; do not print prompts (overrides -v)               \n"
    "        -v      Verbose mode; simulate user input for scripted commands       \n"
    "        -c      Continue; switch to interactive mode after evaluating scripted\n"
    "commands                                                                      \n"
    "        -h      Help; print this message and exit                             \n"
    "                See \"h\" command for help with command syntax                \n"
    "Each argument may be either a command or a series of options. All             \n"
    "options are guaranteed to be processed before scripted commands are           \n"
    "interpreted, and all commands are run in order.                               \n";

// Four lines of 79 make 316, less 6 for the quotes, plus the NUL: 311.
const char iHelpStr[311] =
    "Commands are as follows: (Abbreviate to capital letters)                      \n"
    "Echo (string...), eXecute (command (args...)), Probe trie (command), Help     \n"
    " (command), Quit, Map (filename, xmin, ymin, width)                           \n"
    "Input is accepted as \"e test test2\", \"M out.png -100 -10 25\", or \"q\"    \n";

}  // namespace terragram
