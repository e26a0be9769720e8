// tilejoin: rebuilds pictures from an atlas of 32-pixel bordered tiles and a layer table file.
#include <cstdio>
#include <new>

#include "layer_table.h"
#include "tilekit/files.h"

int main(int argc, char** argv) {
  try {
    return tilejoin::run(argc, argv, tilekit::disk_files());
  } catch (const tilekit::Failure& failure) {
    std::fputs(failure.what(), stderr);
    return -1;
  } catch (const std::bad_alloc&) {
    std::fputs("tilejoin: Not enough memory\n", stderr);
    return -1;
  }
}
