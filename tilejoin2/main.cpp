// tilejoin2: rebuilds pictures from two stacked atlases of 16-pixel tiles and a grid map file.
#include <cstdio>
#include <new>

#include "grid_map.h"
#include "tilekit/files.h"

int main(int argc, char** argv) {
  try {
    return tilejoin2::run(argc, argv, tilekit::disk_files());
  } catch (const tilekit::Failure& failure) {
    std::fputs(failure.what(), stderr);
    return -1;
  } catch (const std::bad_alloc&) {
    std::fputs("tilejoin2: Not enough memory\n", stderr);
    return -1;
  }
}
