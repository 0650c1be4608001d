#include "KVService/CartridgeOperation.h"

CCartridgeOperation::CCartridgeOperation(CDrive* drive, CMedium* medium, DWORD opcode, void* request, DWORD partition,
                                         DWORD requestLength)
    : CDriveOperation(drive, CartridgeOperation, medium, partition),
      m_opcode(opcode),
      m_pRequest(request),
      m_requestLength(requestLength) {}

CCartridgeOperation::~CCartridgeOperation() = default;
