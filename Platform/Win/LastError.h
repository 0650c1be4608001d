// The calling thread's last Win32 error, as the system's code reads it after a failed call.
#pragma once

#include "Win/WinTypes.h"

// Each thread keeps its own value, so a failure on one worker never shows up on another;
// a new thread starts with 0.
KVWIN_API DWORD GetLastError();
KVWIN_API void SetLastError(DWORD error);
