// tilejoin: rebuilds pictures from an atlas of 32-pixel bordered tiles and a layer table file.
#include <new>

#include "layer_table.h"
#include "tilekit/bmp.h"
#include "tilekit/messages.h"
#include "tilekit/output_file.h"
#include "tilekit/text.h"
#include "tilekit/wide_text.h"

namespace {

// The run with its arguments in UTF-8; a refusal is printed as one message line.
int run_program(int argc, char** argv) {
  tilekit::clean_up_on_interruption();
  try {
    return tilejoin::run(argc, argv, tilekit::disk_files());
  } catch (const tilekit::Failure& failure) {
    tilekit::print_message(failure.what());
    return -1;
  } catch (const std::bad_alloc&) {
    tilekit::print_message("tilejoin: Not enough memory\n");
    return -1;
  }
}

}  // namespace

#ifdef _WIN32
// Windows hands the command line over in UTF-16 here, so names in any script arrive whole; the
// narrow entry point would get them in the system's code page, which holds few scripts.
int wmain(int argc, wchar_t** argv) {
  tilekit::Utf8Arguments arguments(argc, argv);
  return run_program(arguments.count(), arguments.values());
}
#else
int main(int argc, char** argv) { return run_program(argc, argv); }
#endif
