#include "Win/LocalMemory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {

// Every live block with its size. Knowing the blocks is what lets LocalFree refuse a stray or
// repeated free, and lets a reader of a returned descriptor know where the buffer ends.
struct Heap {
  std::mutex lock;
  std::unordered_map<const void*, SIZE_T> blocks;
};

Heap& TheHeap() {
  static Heap* heap = new Heap;  // never destroyed: blocks may be freed during static teardown
  return *heap;
}

}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (flags & LMEM_ZEROINIT) std::memset(p, 0, bytes);
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> guard(heap.lock);
  heap.blocks[p] = bytes;
  return p;
}

HLOCAL LocalFree(HLOCAL mem) {
  if (!mem) return nullptr;
  Heap& heap = TheHeap();
  {
    std::lock_guard<std::mutex> guard(heap.lock);
    if (heap.blocks.erase(mem) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return mem;
    }
  }
  std::free(mem);
  return nullptr;
}

SIZE_T LocalSize(HLOCAL mem) {
  SIZE_T size = 0;
  if (!kv::LocalBlockSize(mem, &size)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return size;
}

namespace kv {

bool LocalBlockSize(const void* p, SIZE_T* size) {
  if (!p) return false;
  Heap& heap = TheHeap();
  std::lock_guard<std::mutex> guard(heap.lock);
  const auto it = heap.blocks.find(p);
  if (it == heap.blocks.end()) return false;
  if (size) *size = it->second;
  return true;
}

}  // namespace kv
