// tilekit program frame: what each program's main does around its run. It sets up the clean-up
// of temporary files on interruption once, runs the command line, and prints a refusal as one
// message line with exit status -1.
#pragma once

#include <string>

#include "tilekit/render/atlas.h"

namespace tilekit {

// A program's command line run: its arguments in UTF-8, its input files; returns the exit status
// and throws Failure on a refusal.
using CommandLineRun = int (*)(int argc, char** argv, const InputFiles& files);

// The whole of a program's main: clean_up_on_interruption, then run(argc, argv, disk_files()).
// A Failure is printed as its message line and a failed allocation as "<name>: Not enough
// memory"; both end with -1.
int program_main(const char* name, int argc, char** argv, CommandLineRun run);

#ifdef _WIN32
// The same from wmain, whose command line comes in UTF-16 (so that names in any script arrive
// whole) and is handed to the run in UTF-8.
int program_main(const char* name, int argc, wchar_t** argv, CommandLineRun run);
#endif

}  // namespace tilekit
