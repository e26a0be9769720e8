// tilejoin2: rebuilds pictures from two stacked atlases of 16-pixel tiles and a grid map file.
#include "grid_map.h"
#include "tilekit/program/program.h"

#ifdef _WIN32
// Windows hands the command line over in UTF-16 here (see tilekit::program_main).
int wmain(int argc, wchar_t** argv) { return tilekit::program_main("tilejoin2", argc, argv, tilejoin2::run); }
#else
int main(int argc, char** argv) { return tilekit::program_main("tilejoin2", argc, argv, tilejoin2::run); }
#endif
