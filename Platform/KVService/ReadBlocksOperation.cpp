#include "KVService/ReadBlocksOperation.h"

#include <utility>

CReadBlocksOperation::CReadBlocksOperation(CDrive* drive, CMedium* medium, CBlockBuffer* buffer, ULONGLONG startOffset,
                                           ULONGLONG byteCount, DWORD mode, bool cancelCheck, COperationStatus served,
                                           DWORD partition)
    : CDriveOperation(drive, ReadBlocks, medium, partition),
      m_pBuffer(buffer),
      m_start(startOffset),
      m_count(byteCount),
      m_mode(mode),
      m_cancelCheck(cancelCheck),
      m_served(std::move(served)) {}

CReadBlocksOperation::~CReadBlocksOperation() = default;
