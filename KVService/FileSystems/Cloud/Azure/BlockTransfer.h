// The reader and writer of one block blob. The blob facade makes them (CreateBlockReader,
// CreateBlockWriter) and hands them what they need of it: the account's client, the names, the
// container's in-flight counts and the blob's metadata as set locally at the time of an upload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AzureStorage/AzureStorage.h"
#include "CloudInterface.h"
#include "Handles/refcnt_ptr.h"
#include "Throttle.h"

namespace blobgate {

struct CBlobTarget {
  std::shared_ptr<azstore::BlobClient> client;
  std::string container;  // UTF-8
  std::string blob;       // UTF-8
  CTransferCounts* counts = nullptr;  // the container's; lives as long as keepAlive
  // Holds the blob facade (and so its container and account) for as long as the reader or
  // writer lives.
  std::shared_ptr<void> keepAlive;
  // The blob's metadata as set locally, read when an upload or a commit starts.
  std::function<azstore::Metadata()> metadata;
  // The blob's first bytes, already read: a read inside them asks the service nothing.
  std::shared_ptr<const std::vector<std::uint8_t>> beginning;
};

// The identifier of a numbered block: Base64 of the number's eight little-endian bytes.
std::string BlockId(std::uint64_t block);

refcnt_ptr<CCloudInterface::CObjectReader> NewBlockBlobReader(CBlobTarget target);
refcnt_ptr<CCloudInterface::CObjectWriter> NewBlockBlobWriter(CBlobTarget target);

}  // namespace blobgate
