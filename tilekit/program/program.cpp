// The program frame around each program's run.
#include "tilekit/program/program.h"

#include <new>

#include "tilekit/program/messages.h"
#include "tilekit/platform/output_file.h"
#include "tilekit/base/text.h"
#include "tilekit/platform/wide_text.h"

namespace tilekit {

int program_main(const char* name, int argc, char** argv, CommandLineRun run) {
  // This comes before the run, so the clean-up is set up before the run does any work.
  clean_up_on_interruption();
  try {
    return run(argc, argv, disk_files());
  } catch (const Failure& failure) {
    print_message(failure.what());
    return -1;
  } catch (const std::bad_alloc&) {
    print_message(format_string("%s: Not enough memory\n", name));
    return -1;
  }
}

#ifdef _WIN32
int program_main(const char* name, int argc, wchar_t** argv, CommandLineRun run) {
  // This object owns the texts and the pointer array, so it must live until the run returns.
  Utf8Arguments arguments(argc, argv);
  return program_main(name, arguments.count(), arguments.values(), run);
}
#endif

}  // namespace tilekit
