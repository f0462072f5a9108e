// Entry point: everything happens in the command shell.
#include "shell.h"

int main(int argc, char** argv) { return terragram::shellMain(argc, argv); }
