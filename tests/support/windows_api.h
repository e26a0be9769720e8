// The Windows API for the Windows-only tests, as the code under test includes it.
#pragma once

#include "tilekit/platform/windows_api.h"
