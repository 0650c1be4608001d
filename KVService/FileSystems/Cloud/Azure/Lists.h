// The two listings an account hands out: container names, fetched page by page as the iterator
// advances, and a blob's committed blocks. Copies of an iterator share one position.
#pragma once

#include <vector>

#include "AccountImpl.h"

namespace blobgate {

// Asks for the first page at once (its failure reaches the caller).
refcnt_ptr<CCloudList<CString>> NewContainerList(const CStorageAccountImpl& account);
refcnt_ptr<CCloudList<CStorageAccount::CBlockBlob::CBlockListItem>> NewBlockList(
    const CStorageAccountImpl& account, std::vector<azstore::BlockItem> blocks);

}  // namespace blobgate
