/*
 * Reaches the records collection by late binding: each typed operation names a member of the
 * hosted type, packs its arguments as tagged values and goes through Call, directly or by way of
 * CallForText. Call builds a fresh call object, turns the arguments into VARIANTs in order,
 * invokes the member and converts the result. When the member itself threw, MakeError makes a
 * second call to fetch the exception's text. Connection, volume and open query are held by the
 * hosted instance rather than in fields here, so the order of operations matters: Connect comes
 * first, then CreateCollection, then the feed, query or record calls.
 */
#include "CosmosDB.h"

#include "Lib/ISOTime.h"

namespace catmirror {

namespace {

// Clears a VARIANT when it goes out of scope.
struct CVariantGuard {
  VARIANT v;
  // VariantClear decides by the type tag what to free, so the tag must be VT_EMPTY from the start;
  // otherwise an early return would clear stack garbage.
  CVariantGuard() { VariantInit(&v); }
  ~CVariantGuard() { VariantClear(&v); }
};

// Copies by the stored length instead of up to a terminator, so embedded NULs survive. A null BSTR
// counts as the empty string, and the caller keeps ownership of b.
CString BstrText(BSTR b) { return b ? CString(std::u16string(b, SysStringLen(b))) : CString(); }

}  // namespace

CCosmosDB::CCosmosDB() : svc::CCLRHost(CString(RuntimeVersion), CString(AssemblyName), CString(TypeName)) {}
CCosmosDB::~CCosmosDB() = default;

// Chooses between the runtime's code and the exception's own words. Only COR_E_TARGETINVOCATION,
// which reports that the member ran and threw, leads to the second call; another code, such as one
// for a member that was not found, goes straight to the base class.
svc::CStatus CCosmosDB::MakeError(HRESULT hr, const CString& member) {
  if (hr != COR_E_TARGETINVOCATION) return svc::CCLRHost::MakeError(hr, member);
  // The member threw: the instance keeps the exception, whose text says more than the runtime's
  // code. A failing "Exception" is not asked for an exception of its own.
  std::shared_ptr<CCall> call;
  svc::CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  BSTR name = SysAllocString(u"Exception");
  if (!name) return SVC_HRESULT_ERROR(E_OUTOFMEMORY);
  CVariantGuard text;
  const HRESULT invoked = call->Invoke(name, &text.v);
  if (invoked < 0) return svc::CCLRHost::MakeError(invoked, CString(u"Exception"));
  const HRESULT changed = VariantChangeType(&text.v, &text.v, 0, VT_BSTR);
  if (changed < 0) return SVC_HRESULT_ERROR(changed);
  const CString message = BstrText(text.v.bstrVal);
  // Without any text the original code and member are reported, so the caller still gets an error
  // about the call that failed.
  if (message.IsEmpty()) return svc::CCLRHost::MakeError(hr, member);
  return SVC_MESSAGE_ERROR(MemberException, message, member);
}

// Names, order and VARIANT types of the arguments are matched at run time, so a mismatch with the
// hosted member compiles and shows only as a failed call. Failures before Invoke return as they
// are; only a failed Invoke goes through MakeError. A caller that passes a result owns it and has
// to clear it.
svc::CStatus CCosmosDB::Call(const CString& member, std::initializer_list<CArgument> arguments, VARIANT* result,
                             VARTYPE resultType) {
  std::shared_ptr<CCall> call;
  svc::CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  for (const CArgument& a : arguments) {
    CVariantGuard v;
    switch (a.type) {
      case VT_BSTR:
        // An empty text yields an empty BSTR, not null, so null here means only that memory ran
        // out.
        v.v.bstrVal = SysAllocStringLen(a.text.GetString(), UINT(a.text.GetLength()));
        if (!v.v.bstrVal) return SVC_HRESULT_ERROR(E_OUTOFMEMORY);
        break;
      // Undoes the widening in CArgument::I4: -1 is stored as 4294967295, narrows to 0xFFFFFFFF
      // and becomes -1 again.
      case VT_I4: v.v.lVal = LONG(ULONG(a.number)); break;
      case VT_UI4: v.v.ulVal = ULONG(a.number); break;
      case VT_UI8: v.v.ullVal = a.number; break;
      // VARIANT_TRUE is -1, not 1, so the stored number cannot be copied across.
      case VT_BOOL: v.v.boolVal = a.number ? VARIANT_TRUE : VARIANT_FALSE; break;
      // An OLE date is a double counting days. For present-day times its steps are about 0.6
      // microseconds, coarser than the 100 ns ticks of a FILETIME, so the exact tick may not come
      // back.
      case VT_DATE: v.v.date = svc::FileTimeToOleDate(a.number); break;
      default: return SVC_HRESULT_ERROR(E_INVALIDARG);
    }
    // The tag is set only after the value is in place. Until then the guard sees VT_EMPTY, so a
    // failed allocation or an unknown type leaves it nothing to free.
    v.v.vt = a.type;
    s = call->AddArgument(v.v);
    if (s.Failed()) return s;
  }
  BSTR name = SysAllocStringLen(member.GetString(), UINT(member.GetLength()));
  if (!name) return SVC_HRESULT_ERROR(E_OUTOFMEMORY);
  CVariantGuard scratch;
  // A caller that wants no result still gets the member's return value released, through the
  // scratch guard.
  VARIANT* out = result ? result : &scratch.v;
  const HRESULT hr = call->Invoke(name, out);
  if (hr < 0) return MakeError(hr, member);
  if (result && resultType != VT_EMPTY) {
    // By now the member has run, so a failed conversion does not mean that the call had no effect.
    const HRESULT changed = VariantChangeType(result, result, 0, resultType);
    if (changed < 0) return SVC_HRESULT_ERROR(changed);
  }
  return {};
}

// The caller's text must be null or a valid BSTR, since success frees it. On failure it stays
// untouched and still belongs to the caller.
svc::CStatus CCosmosDB::CallForText(const CString& member, std::initializer_list<CArgument> arguments, BSTR& text) {
  CVariantGuard result;
  svc::CStatus s = Call(member, arguments, &result.v, VT_BSTR);
  if (s.Failed()) return s;
  // The caller's previous text goes; the result's BSTR becomes the caller's.
  if (text != result.v.bstrVal) SysFreeString(text);
  text = result.v.bstrVal;
  // Gives up the guard's claim on the string; otherwise its destructor would free the text just
  // handed to the caller.
  result.v.vt = VT_EMPTY;
  return {};
}

svc::CStatus CCosmosDB::Connect(const CString& collection, const CString& systemId, const CString& endpoint,
                                const CString& key, LONG batchSize) {
  return Call(CString(u"Connect"), {CArgument::Text(collection), CArgument::Text(systemId), CArgument::Text(endpoint),
                                    CArgument::Text(key), CArgument::I4(batchSize)});
}

svc::CStatus CCosmosDB::CreateCollection(LONG throughput) {
  return Call(CString(u"CreateCollection"), {CArgument::I4(throughput)});
}

// The record operations below carry a block number but no volume id, so the volume has to be set
// before them.
svc::CStatus CCosmosDB::SetVolumeId(const CString& volumeId) {
  return Call(CString(u"SetVolumeId"), {CArgument::Text(volumeId)});
}

svc::CStatus CCosmosDB::CreateChangeFeed() { return Call(CString(u"CreateChangeFeed")); }

svc::CStatus CCosmosDB::GetChangeFeedRecord(BSTR& record) { return CallForText(CString(u"GetChangeFeedRecord"), {}, record); }

// The result is brought to an unsigned 64-bit number whatever numeric type the member returns. On
// failure block keeps its old value.
svc::CStatus CCosmosDB::GetHighestBlockNumber(ULONGLONG& block) {
  CVariantGuard result;
  svc::CStatus s = Call(CString(u"GetHighestBlockNumber"), {}, &result.v, VT_UI8);
  if (!s.Failed()) block = result.v.ullVal;
  return s;
}

svc::CStatus CCosmosDB::CreateQueryFromBlockNumber(ULONGLONG block) {
  return Call(CString(u"CreateQueryFromBlockNumber"), {CArgument::UI8(block)});
}

// Continues the query opened by CreateQueryFromBlockNumber; callers read until the text comes back
// empty.
svc::CStatus CCosmosDB::GetQueryRecord(BSTR& record) { return CallForText(CString(u"GetQueryRecord"), {}, record); }

// Writes the charge only on success. The change-feed loop ignores the status and relies on this:
// its charge starts at 0 and adds nothing after a failure.
svc::CStatus CCosmosDB::AwaitCompletion(double& charge) {
  CVariantGuard result;
  svc::CStatus s = Call(CString(u"AwaitCompletion"), {}, &result.v, VT_R8);
  if (!s.Failed()) charge = result.v.dblVal;
  return s;
}

// Four of the sizes and numbers share one type, so swapped arguments would compile unnoticed. Both
// times are FILETIME values and are converted on the way out.
svc::CStatus CCosmosDB::AddArchiveRecord(ULONGLONG block, const CString& name, ULONGLONG fileSize,
                                         ULONGLONG fragmentFileSize, ULONGLONG fragmentSize, ULONGLONG creationTime,
                                         ULONGLONG modificationTime, ULONG fragment, ULONG generation, ULONG version) {
  return Call(CString(u"AddArchiveRecord"),
              {CArgument::UI8(block), CArgument::Text(name), CArgument::UI8(fileSize), CArgument::UI8(fragmentFileSize),
               CArgument::UI8(fragmentSize), CArgument::Date(creationTime), CArgument::Date(modificationTime),
               CArgument::UI4(fragment), CArgument::UI4(generation), CArgument::UI4(version)});
}

// The old generation and version travel together ahead of the new pair, while both names come
// before them.
svc::CStatus CCosmosDB::AddRenameRecord(ULONGLONG block, ULONG kernelInterface, const CString& oldName,
                                        const CString& newName, ULONG oldGeneration, ULONG oldVersion,
                                        ULONG newGeneration, ULONG newVersion) {
  return Call(CString(u"AddRenameRecord"),
              {CArgument::UI8(block), CArgument::UI4(kernelInterface), CArgument::Text(oldName),
               CArgument::Text(newName), CArgument::UI4(oldGeneration), CArgument::UI4(oldVersion),
               CArgument::UI4(newGeneration), CArgument::UI4(newVersion)});
}

svc::CStatus CCosmosDB::AddDeleteRecord(ULONGLONG block, ULONG kernelInterface, const CString& name, ULONG generation,
                                        ULONG version) {
  return Call(CString(u"AddDeleteRecord"), {CArgument::UI8(block), CArgument::UI4(kernelInterface),
                                            CArgument::Text(name), CArgument::UI4(generation), CArgument::UI4(version)});
}

svc::CStatus CCosmosDB::AddSecurityDescriptorRecord(ULONGLONG block, ULONG kernelInterface, const CString& name,
                                                    bool directory, ULONG generation, ULONG version,
                                                    ULONG securityInformation, const CString& sddl) {
  return Call(CString(u"AddSecurityDescriptorRecord"),
              {CArgument::UI8(block), CArgument::UI4(kernelInterface), CArgument::Text(name),
               CArgument::Bool(directory), CArgument::UI4(generation), CArgument::UI4(version),
               CArgument::UI4(securityInformation), CArgument::Text(sddl)});
}

svc::CStatus CCosmosDB::AddSyncRecord(ULONGLONG block, bool first, bool second, ULONGLONG bytes, ULONG generation) {
  return Call(CString(u"AddSyncRecord"), {CArgument::UI8(block), CArgument::Bool(first), CArgument::Bool(second),
                                          CArgument::UI8(bytes), CArgument::UI4(generation)});
}

svc::CStatus CCosmosDB::AddCreateDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& name,
                                                 ULONGLONG creationTime) {
  return Call(CString(u"AddCreateDirectoryRecord"), {CArgument::UI8(block), CArgument::UI4(kernelInterface),
                                                     CArgument::Text(name), CArgument::Date(creationTime)});
}

svc::CStatus CCosmosDB::AddRenameDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& oldName,
                                                 const CString& newName) {
  return Call(CString(u"AddRenameDirectoryRecord"), {CArgument::UI8(block), CArgument::UI4(kernelInterface),
                                                     CArgument::Text(oldName), CArgument::Text(newName)});
}

svc::CStatus CCosmosDB::AddDeleteDirectoryRecord(ULONGLONG block, ULONG kernelInterface, const CString& name) {
  return Call(CString(u"AddDeleteDirectoryRecord"),
              {CArgument::UI8(block), CArgument::UI4(kernelInterface), CArgument::Text(name)});
}

// No target type is given, so the VARIANT reaches the caller unconverted, and the caller has to
// clear it.
svc::CStatus CCosmosDB::UpdateVolumeCatalogueRecord(ULONGLONG block, VARIANT& result) {
  return Call(CString(u"UpdateVolumeCatalogueRecord"), {CArgument::UI8(block), CArgument::Bool(false)}, &result);
}

svc::CStatus CCosmosDB::GetObjectName(const CString& kind, const CString& identifier, BSTR& name) {
  return CallForText(CString(u"GetObjectName"), {CArgument::Text(kind), CArgument::Text(identifier)}, name);
}

svc::CStatus CCosmosDB::UpdateVolumeSetRecord(const CString& identifier, const CString& name) {
  return Call(CString(u"UpdateVolumeSetRecord"), {CArgument::Text(identifier), CArgument::Text(name)});
}

svc::CStatus CCosmosDB::UpdateVolumeRecord(const CString& identifier, const CString& name) {
  return Call(CString(u"UpdateVolumeRecord"), {CArgument::Text(identifier), CArgument::Text(name)});
}

svc::CStatus CCosmosDB::UpdateCartridgeRecord(const CString& identifier, const CString& name) {
  return Call(CString(u"UpdateCartridgeRecord"), {CArgument::Text(identifier), CArgument::Text(name)});
}

}  // namespace catmirror
