// How a refused call of the S3 access library becomes a status of the S3 core: 0xC00032C9 with
// the library's text, the operation word and the object or bucket name, like every back-end.
#pragma once

#include "PailWire/PailWire.h"
#include "StorageStatus.h"

namespace s3core {

inline CStatus CallFailed(const char* file, int line, const CS3Result& result, const CString& operation,
                          const CString& name) {
  return cloud::WithStoreAnswer(
      cloud::StorageCallFailed(file, line, CString::FromUtf8(result.Message()), operation, name),
      result.HttpStatus(), result.Code(), result.TransportReason());
}

}  // namespace s3core
