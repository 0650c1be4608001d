#include "Catalogue.h"

CCatalogueTraits CloudCatalogueTraits() {
  CCatalogueTraits traits;
  traits.maker = &CCatalogueItem::Allocator;
  traits.headerSize = DWORD(CCatalogueHeader::Size);
  traits.partitions = 2;
  traits.blockNumberOf = [](CFileListFile& record) -> ULONGLONG {
    // Every record of a catalogue list is a catalogue item; anything else is a damaged list.
    auto* item = dynamic_cast<CCatalogueItem*>(&record);
    if (!item) throw DWORD(ERROR_INVALID_DATA);
    return item->GetBlockNumber();
  };
  return traits;
}
