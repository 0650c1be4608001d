// Readers and writers of block blobs until their own code is in: none is made.
#include "BlockTransfer.h"

namespace blobgate {

refcnt_ptr<CCloudInterface::CObjectReader> NewBlockBlobReader(CBlobTarget) {
  return refcnt_ptr<CCloudInterface::CObjectReader>();
}

refcnt_ptr<CCloudInterface::CObjectWriter> NewBlockBlobWriter(CBlobTarget) {
  return refcnt_ptr<CCloudInterface::CObjectWriter>();
}

}  // namespace blobgate
