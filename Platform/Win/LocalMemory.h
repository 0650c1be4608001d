// LocalAlloc and LocalFree: the heap through which Windows hands buffers to its callers (the
// security-descriptor and SID conversions return their results here).
#pragma once

#include "Win/WinTypes.h"

using HLOCAL = void*;

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Fixed blocks only (the handle is the address). A zero-byte request still yields a distinct block.
// Fails with ERROR_INVALID_PARAMETER for flags other than the two above and ERROR_NOT_ENOUGH_MEMORY
// when the heap is exhausted.
KVWIN_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success, as on Windows. A null handle is a no-op that succeeds; a handle that this heap
// did not hand out (or already freed) is left alone and returned, with ERROR_INVALID_HANDLE, so a
// double free is reported instead of corrupting the heap.
KVWIN_API HLOCAL LocalFree(HLOCAL mem);
// The size requested for a live block; 0 with ERROR_INVALID_HANDLE for anything else.
KVWIN_API SIZE_T LocalSize(HLOCAL mem);

namespace kv {
// True and the block's size when `p` is the start of a live block of this heap. The security
// functions use it to bound every read of a descriptor that they are handed as a bare pointer.
KVWIN_API bool LocalBlockSize(const void* p, SIZE_T* size);
}  // namespace kv
