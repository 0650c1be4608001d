// The record maker of catalogue lists: from a stored type byte to an empty record of its kind.
#include <new>

#include "CatalogueRecords.h"
#include "Win/ErrorCodes.h"
#include "Win/LastError.h"

namespace {

[[noreturn]] void Refuse(DWORD error) {
  SetLastError(error);
  throw DWORD(error);
}

}  // namespace

CFileListFile* CCatalogueItem::Allocator(BYTE type) {
  if (type == CatalogueType::Deleted) Refuse(ERROR_DELETE_PENDING);
  // A byte outside the known set is a damaged page or a record of a newer catalogue: reading it
  // as the nearest kind would misread its fixed part.
  if (!CatalogueType::IsStorable(type)) Refuse(ERROR_INVALID_DATA);
  switch (CatalogueType::KindOf(type)) {
    case CatalogueType::Archive: return new (std::nothrow) CCatArchive(type);
    case CatalogueType::Rename: return new (std::nothrow) CCatRename(type);
    case CatalogueType::Delete: return new (std::nothrow) CCatDelete(type);
    case CatalogueType::SecurityDescriptor: return new (std::nothrow) CCatSecurityDescriptor(type);
    case CatalogueType::Sync: return new (std::nothrow) CCatSync(type);
    case CatalogueType::Directory: return new (std::nothrow) CCatDirectory(type);
    case CatalogueType::CreateDirectory: return new (std::nothrow) CCatCreateDirectory(type);
    case CatalogueType::RenameDirectory: return new (std::nothrow) CCatRenameDirectory(type);
    case CatalogueType::DeleteDirectory: return new (std::nothrow) CCatDeleteDirectory(type);
    case CatalogueType::Extent: return new (std::nothrow) CCatExtent(type);
  }
  Refuse(ERROR_INVALID_DATA);
}
