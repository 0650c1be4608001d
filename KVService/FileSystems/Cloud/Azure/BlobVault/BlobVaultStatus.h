// How a call into BlobGate becomes a status of the blob file system: the storage library throws,
// and every exception turns into 0xC00032C9 with the operation word and the container or blob
// name, so that nothing the library throws leaves the plug-in.
#pragma once

#include <exception>

#include "StorageStatus.h"

namespace blobvault {

// Container operations that need the container handle answer this when the medium is not mounted.
constexpr DWORD kNotMounted = kvcode::WrongState;
// A copy into a blob that has not (yet) completed.
constexpr DWORD kCopyNotSuccessful = 0xC00032CE;

template <class F>
CStatus Guarded(const char* file, int line, const char16_t* word, const CString& name, F&& call) {
  try {
    call();
    return {};
  } catch (const std::exception& e) {
    return cloud::StorageCallFailed(file, line, e, CString(word), name);
  } catch (...) {
    return cloud::StorageCallFailed(file, line, CString(u"unknown exception"), CString(word), name);
  }
}

}  // namespace blobvault
