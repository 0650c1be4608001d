// The sync service's host of the outside type "CosmosDB": one typed operation per member that
// the workers, the change-feed processor and the label handler call. Each operation prepares a
// call of its own, so one host may be called from several threads. Every object that talks to
// the records collection embeds its own CCosmosDB and so its own instance of the type.
#pragma once

#include <initializer_list>

#include "LibService/CLRHost.h"
#include "LibService/Status.h"
#include "Win/CString.h"
#include "Win/Variant.h"

namespace catmirror {

class CCosmosDB : public svc::CCLRHost {
 public:
  static constexpr const char16_t* RuntimeVersion = u"v4.0.30319";
  static constexpr const char16_t* AssemblyName = u"CosmosDB";
  static constexpr const char16_t* TypeName = u"Korvane.Implementation.CosmosDB";
  // A member threw: inserts the exception's text, then the member name.
  static constexpr DWORD MemberException = 0xC000007A;

  CCosmosDB();
  ~CCosmosDB() override;

  svc::CStatus MakeError(HRESULT hr, const CString& member) override;

  // One argument of a member as the caller has it; it travels in the VARIANT type given.
  struct CArgument {
    VARTYPE type = VT_EMPTY;
    CString text;
    ULONGLONG number = 0;
    static CArgument Text(const CString& t) { return {VT_BSTR, t, 0}; }
    static CArgument I4(LONG n) { return {VT_I4, CString(), ULONGLONG(ULONG(n))}; }
    static CArgument UI4(ULONG n) { return {VT_UI4, CString(), n}; }
    static CArgument UI8(ULONGLONG n) { return {VT_UI8, CString(), n}; }
    static CArgument Bool(bool b) { return {VT_BOOL, CString(), b ? 1u : 0u}; }
    // A FILETIME (100 ns since 1601), sent as an OLE automation date.
    static CArgument Date(ULONGLONG fileTime) { return {VT_DATE, CString(), fileTime}; }
  };

  // Calls a member with the arguments in order; a result, when asked for, is converted in place
  // to resultType (VT_EMPTY: left as the member gave it).
  svc::CStatus Call(const CString& member, std::initializer_list<CArgument> arguments = {}, VARIANT* result = nullptr,
                    VARTYPE resultType = VT_EMPTY);

  svc::CStatus Connect(const CString& collection, const CString& systemId, const CString& endpoint,
                       const CString& key, LONG batchSize);
  svc::CStatus CreateCollection(LONG throughput);
  svc::CStatus SetVolumeId(const CString& volumeId);
  svc::CStatus CreateChangeFeed();
  // An empty text: nothing pending now (feed), the end (query). `record` replaces the caller's.
  svc::CStatus GetChangeFeedRecord(BSTR& record);
  svc::CStatus GetHighestBlockNumber(ULONGLONG& block);
  svc::CStatus CreateQueryFromBlockNumber(ULONGLONG block);
  svc::CStatus GetQueryRecord(BSTR& record);
  svc::CStatus AwaitCompletion(double& charge);
  svc::CStatus AddArchiveRecord(ULONGLONG block, const CString& name, ULONGLONG fileSize, ULONGLONG fragmentFileSize,
                                ULONGLONG fragmentSize, ULONGLONG creationTime, ULONGLONG modificationTime,
                                ULONG fragment, ULONG generation, ULONG version);
  svc::CStatus AddRenameRecord(ULONGLONG block, ULONG kernelInterface, const CString& oldName, const CString& newName,
                               ULONG oldGeneration, ULONG oldVersion, ULONG newGeneration, ULONG newVersion);
  svc::CStatus AddDeleteRecord(ULONGLONG block, ULONG kernelInterface, const CString& name, ULONG generation,
                               ULONG version);
  svc::CStatus AddSecurityDescriptorRecord(ULONGLONG block, ULONG kernelInterface, const CString& name, bool directory,
                                           ULONG generation, ULONG version, ULONG securityInformation,
                                           const CString& sddl);
  svc::CStatus AddSyncRecord(ULONGLONG block, bool first, bool second, ULONGLONG bytes, ULONG generation);
  svc::CStatus AddCreateDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& name,
                                        ULONGLONG creationTime);
  svc::CStatus AddRenameDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& oldName,
                                        const CString& newName);
  svc::CStatus AddDeleteDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& name);
  // The second argument of the member is always false. The result is the member's own, for the
  // caller to convert.
  svc::CStatus UpdateVolumeCatalogueRecord(ULONGLONG block, VARIANT& result);
  svc::CStatus GetObjectName(const CString& kind, const CString& identifier, BSTR& name);
  svc::CStatus UpdateVolumeSetRecord(const CString& identifier, const CString& name);
  svc::CStatus UpdateVolumeRecord(const CString& identifier, const CString& name);
  svc::CStatus UpdateCartridgeRecord(const CString& identifier, const CString& name);

 private:
  svc::CStatus CallForText(const CString& member, std::initializer_list<CArgument> arguments, BSTR& text);
};

}  // namespace catmirror
