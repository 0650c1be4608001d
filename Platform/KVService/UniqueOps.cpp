#include "KVService/UniqueOps.h"

// Out of line, so that the tables' virtual tables and type information live in this library.
CDrive::CDriveUniqueOps::CDriveUniqueOps() = default;
CDrive::CDriveUniqueOps::~CDriveUniqueOps() = default;

CSCSIDevice::CSCSIUniqueOps::CSCSIUniqueOps() = default;
CSCSIDevice::CSCSIUniqueOps::~CSCSIUniqueOps() = default;
