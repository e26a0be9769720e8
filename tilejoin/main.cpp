// tilejoin: rebuilds pictures from an atlas of 32-pixel bordered tiles and a layer table file.
#include "layer_table.h"
#include "tilekit/program/program.h"

#ifdef _WIN32
// Windows hands the command line over in UTF-16 here (see tilekit::program_main).
int wmain(int argc, wchar_t** argv) { return tilekit::program_main("tilejoin", argc, argv, tilejoin::run); }
#else
int main(int argc, char** argv) { return tilekit::program_main("tilejoin", argc, argv, tilejoin::run); }
#endif
