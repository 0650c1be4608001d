// The plug-in's host of the outside type "CosmosDB": one typed operation per member the file
// system calls, each preparing its own call, so that the poll thread and the operation threads
// share the host without a lock. Text results come back as BSTRs the caller frees.
#pragma once

#include "LibService/CLRHostArchive.h"

class CDocVaultHost : public CCLRHost {
 public:
  static constexpr const char16_t* RuntimeVersion = u"v4.0.30319";
  static constexpr const char16_t* AssemblyName = u"CosmosDB";
  static constexpr const char16_t* TypeName = u"Korvane.Implementation.CosmosDB";
  // A member threw: inserts the exception's message, then the member name.
  static constexpr DWORD MemberException = 0xC000006B;

  CDocVaultHost();
  ~CDocVaultHost() override;

  // Invokes a member without arguments.
  CStatus Call(const CString& member, VARIANT* result = nullptr);
  // Invokes the member on a prepared call; without a result of the caller's one of its own is
  // used and cleared.
  CStatus Invoke(const std::shared_ptr<CCall>& call, const CString& member, VARIANT* result = nullptr);
  CStatus MakeError(HRESULT hr, const CString& member) override;

  CStatus Connect(const CString& collection, const CString& systemId, const CString& endpoint,
                  const CString& authorizationKey, LONG batchSize);
  CStatus CreateFilesCollection(LONG throughput);
  CStatus CreateChangeFeed();
  CStatus CreateFilesQuery();
  CStatus GetQueryRecord(BSTR& record);
  CStatus GetChangeFeedRecord(BSTR& record);
  CStatus CreateVolumeId(BSTR& id);
  CStatus ReadFile(const CString& key, ULONG kernelInterface, BSTR& content);
  CStatus WriteFile(const CString& key, ULONG kernelInterface, const CString& name, ULONG attributes, ULONG length,
                    const CString& content);
  CStatus DeleteFile(const CString& key, ULONG kernelInterface, const CString& name);
  CStatus ClaimLock(const CString& lockId, const CString& etag, ULONG kernelInterface, const CString& name,
                    USHORT shareAccess, BSTR& reply);
  CStatus ReleaseLock(const CString& lockId, const CString& etag);

 // One argument as the member table gives it: a text (VT_BSTR) or a number of the stated type.
  struct CArgument {
    VARTYPE type;
    CString text;
    ULONG number = 0;
    static CArgument Text(const CString& t) { return {VT_BSTR, t, 0}; }
    static CArgument Number(VARTYPE vt, ULONG n) { return {vt, CString(), n}; }
  };

 private:
  // Prepares a call, appends the arguments in order (stopping at the first failure) and invokes
  // the member; with out, the result is changed to text and moved there.
  CStatus Run(const CString& member, std::initializer_list<CArgument> arguments, BSTR* out);
};
