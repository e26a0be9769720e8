// tilejoin2: rebuilds pictures from two stacked atlases of 16-pixel tiles and a grid map file.
#include <cstdio>
#include <new>

#include "grid_map.h"

int main(int argc, char** argv) {
  try {
    return tilejoin2::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("tilejoin2: Not enough memory\n", stderr);
    return -1;
  }
}
