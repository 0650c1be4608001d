// A drive operation that carries a cartridge opcode and the request the opcode works on: whatever
// the service asks of a mounted medium that is neither a read nor a write of blocks. The request
// is the opcode's own record (an archive operation, a listing context, ...) and belongs to the
// caller, which keeps it alive until the operation has ended.
#pragma once

#include "KVService/Drive.h"
#include "KVService/Records.h"

class CUserGeneration;

// Whether the object of a file version is already stored (opcode 103): the version, the first
// block of its run (0 for none) and where the answer goes.
struct _KV_FRAGMENT_CHECK_REQUEST {
  CUserGeneration* File = nullptr;
  ULONGLONG FirstBlock = 0;
  bool* Result = nullptr;
};

// A provider property of the object of a file version (opcode 111). Property holds the
// property's descriptor in its head and, for a set, the value; a get fills Value and tells its
// size through ResultSize.
struct _KV_OBJECT_PROPERTY_REQUEST {
  static constexpr DWORD GetProperty = 0x93198;
  static constexpr DWORD SetProperty = 0x9719C;
  DWORD PropertyId = 0;
  _KV_PROPERTY_VALUE Property;
  CUserGeneration* File = nullptr;
  DWORD* ResultSize = nullptr;
  _KV_PROPERTY_VALUE* Value = nullptr;
};

class KVSERVICE_API CCartridgeOperation : public CDriveOperation {
 public:
  // The opcode after which the drive writes the medium's identifying attributes.
  static constexpr DWORD WriteAttributes = 6;

  // requestLength: the size of the request when the opcode takes a parameter buffer of a fixed
  // size rather than a record (0 otherwise).
  CCartridgeOperation(CDrive* drive, CMedium* medium, DWORD opcode, void* request, DWORD partition = 1,
                      DWORD requestLength = 0);
  ~CCartridgeOperation() override;

  DWORD GetOpcode() const { return m_opcode; }
  void* GetRequest() const { return m_pRequest; }
  DWORD GetRequestLength() const { return m_requestLength; }

 private:
  DWORD m_opcode;
  void* m_pRequest;
  DWORD m_requestLength;
};
