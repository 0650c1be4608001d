// The volume catalogue as a typed TableStore list: catalogue records, the 2096-byte header, two
// partitions (0 the event log by block number, 1 the name index by path) and the record maker.
#pragma once

#include "CatalogueHeader.h"
#include "CloudFrameworkApi.h"
#include "CatalogueRecords.h"
#include "KVService/Volume.h"
#include "TableStore/FileList.h"

using CCatalogueFileList = CFileList<CCatalogueItem, CCatalogueHeader, CSequentialAllocator, 2, SinglePartition,
                                     CSequentialAllocator, &CCatalogueItem::Allocator>;

// What the archive service needs to keep a volume's catalogue of these records.
CLOUDFRAMEWORK_API CCatalogueTraits CloudCatalogueTraits();
