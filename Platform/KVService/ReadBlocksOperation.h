// A drive operation that reads a byte range of the mounted medium's object into a block buffer.
//
// The service makes one for every read it routes to a drive: the buffer that receives the data
// (and so the file it is for), where the range starts and how long it is, the mode (0: the
// drive waits for the data; otherwise the drive completes at once and the data arrives later,
// mode 1 ending the served operation with the last read), whether cancellation of the
// operation stops the read, and the operation the read serves. Here the service routes a read
// straight from the operation that asked for it, so the served operation is that one.
#pragma once

#include "KVService/Drive.h"
#include "KVService/Operation.h"

class CBlockBuffer;

class KVSERVICE_API CReadBlocksOperation : public CDriveOperation {
 public:
  static constexpr DWORD Synchronous = 0;
  static constexpr DWORD CompleteServed = 1;

  CReadBlocksOperation(CDrive* drive, CMedium* medium, CBlockBuffer* buffer, ULONGLONG startOffset,
                       ULONGLONG byteCount, DWORD mode, bool cancelCheck, COperationStatus served = {},
                       DWORD partition = 1);
  ~CReadBlocksOperation() override;

  CBlockBuffer* GetBlockBuffer() const { return m_pBuffer; }
  ULONGLONG GetStartOffset() const { return m_start; }
  ULONGLONG GetByteCount() const { return m_count; }
  DWORD GetMode() const { return m_mode; }
  bool GetCancelCheck() const { return m_cancelCheck; }
  // The operation this read serves; empty when it serves none.
  const COperationStatus& GetServedOperation() const { return m_served; }

 private:
  CBlockBuffer* m_pBuffer;
  ULONGLONG m_start;
  ULONGLONG m_count;
  DWORD m_mode;
  bool m_cancelCheck;
  COperationStatus m_served;
};
