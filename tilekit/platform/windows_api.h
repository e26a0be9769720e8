// Windows only (guarded by _WIN32: elsewhere it includes nothing). The system's API as tilekit,
// tilebatch and the Windows tests include it: <windows.h> without its rarely used parts, and
// without its min and max macros, which would hide std::min and std::max.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
