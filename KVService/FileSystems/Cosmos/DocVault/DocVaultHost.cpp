/*
 * Calls members of a managed object through the CLR host base class and turns the outcome into a
 * CStatus. The public wrappers name a member and list its arguments; Run packs these into
 * VARIANTs, and Invoke makes the call and passes a failing HRESULT to MakeError. Members without
 * arguments or a wanted result go through Call directly. Text comes back as a BSTR that the caller
 * owns and must free.
 */
#include "DocVaultHost.h"

namespace {

// Uses the BSTR's stored length, so embedded null characters survive. A null BSTR gives an empty
// string.
CString BstrText(BSTR b) { return b ? CString(std::u16string(b, SysStringLen(b))) : CString(); }

// Clears a VARIANT when it goes out of scope.
struct CVariantGuard {
  VARIANT v;
  // VariantInit makes the value VT_EMPTY, so the destructor's VariantClear is harmless when
  // nothing was stored.
  CVariantGuard() { VariantInit(&v); }
  ~CVariantGuard() { VariantClear(&v); }
};

}  // namespace

CDocVaultHost::CDocVaultHost() : CCLRHost(CString(RuntimeVersion), CString(AssemblyName), CString(TypeName)) {}
CDocVaultHost::~CDocVaultHost() = default;

// When the caller wants no result, the local VARIANT receives it and its guard frees whatever the
// member returned.
CStatus CDocVaultHost::Invoke(const std::shared_ptr<CCall>& call, const CString& member, VARIANT* result) {
  BSTR name = SysAllocStringLen(member.GetString(), UINT(member.GetLength()));
  if (!name) return CErrorGenMemory(__FILE__, __LINE__, (member.GetLength() + 1) * sizeof(OLECHAR));
  CVariantGuard own;
  const HRESULT hr = call->Invoke(name, result ? result : &own.v);
  if (hr < 0) return MakeError(hr, member);
  return {};
}

CStatus CDocVaultHost::Call(const CString& member, VARIANT* result) {
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  return Invoke(call, member, result);
}

// For an exception thrown by the member, asks the instance for its "Exception" text and reports
// that with the member's name. If that query fails, its own error is returned; if the text is
// empty, the base class describes the original code.
CStatus CDocVaultHost::MakeError(HRESULT hr, const CString& member) {
  if (hr != clr::TargetInvocation) return CCLRHost::MakeError(hr, member);
  // The member threw: the instance keeps the exception, and its message says more than the
  // runtime's code does.
  CVariantGuard message;
  CStatus s = Call(CString(u"Exception"), &message.v);
  if (s.Failed()) return s;
  const HRESULT changed = VariantChangeType(&message.v, &message.v, 0, VT_BSTR);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  const CString text = BstrText(message.v.bstrVal);
  if (text.IsEmpty()) return CCLRHost::MakeError(hr, member);
  return CErrorGenMessage(__FILE__, __LINE__, MemberException, text, member);
}

// A failed CreateCall or AddArgument is caught at the top of the next pass, or by the test after
// the loop when no argument follows. An empty list therefore still has its CreateCall checked.
CStatus CDocVaultHost::Run(const CString& member, std::initializer_list<CArgument> arguments, BSTR* out) {
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  for (const CArgument& a : arguments) {
    if (s.Failed()) break;
    // The guard clears the value at the end of the pass, so a string argument's BSTR is freed on
    // the error paths too.
    CVariantGuard v;
    if (a.type == VT_BSTR) {
      v.v.bstrVal = SysAllocStringLen(a.text.GetString(), UINT(a.text.GetLength()));
      if (!v.v.bstrVal) return CErrorGenMemory(__FILE__, __LINE__, (a.text.GetLength() + 1) * sizeof(OLECHAR));
      // The type is set after the allocation is tested, so a failed one leaves a VT_EMPTY value
      // for the guard. Empty text is no failure: SysAllocStringLen returns a valid BSTR of length
      // zero.
      v.v.vt = VT_BSTR;
    } else if (a.type == VT_I4) {
      v.v.vt = VT_I4;
      // Signed values travel through the unsigned field unchanged: -1 is stored as 0xFFFFFFFF and
      // becomes -1 again here.
      v.v.lVal = LONG(a.number);
    } else if (a.type == VT_UI2) {
      v.v.vt = VT_UI2;
      v.v.uiVal = USHORT(a.number);
    } else {
      v.v.vt = VT_UI4;
      v.v.ulVal = a.number;
    }
    s = call->AddArgument(v.v);
  }
  if (s.Failed()) return s;
  CVariantGuard result;
  s = Invoke(call, member, &result.v);
  if (s.Failed() || !out) return s;
  // The result is converted in place, so a member that returns a number also yields text: 12
  // becomes "12".
  const HRESULT hr = VariantChangeType(&result.v, &result.v, 0, VT_BSTR);
  if (hr < 0) return CErrorHRESULT(__FILE__, __LINE__, hr);
  // The caller's old string is freed once the new one is certain, so a failure leaves it intact.
  // The caller must therefore pass null or a valid BSTR, not an uninitialised pointer.
  SysFreeString(*out);
  *out = result.v.bstrVal;
  // The string now belongs to the caller. Emptying the VARIANT keeps the guard from freeing it a
  // second time.
  result.v.vt = VT_EMPTY;
  result.v.bstrVal = nullptr;
  return {};
}

CStatus CDocVaultHost::Connect(const CString& collection, const CString& systemId, const CString& endpoint,
                               const CString& authorizationKey, LONG batchSize) {
  return Run(CString(u"Connect"),
             {CArgument::Text(collection), CArgument::Text(systemId), CArgument::Text(endpoint),
              CArgument::Text(authorizationKey), CArgument::Number(VT_I4, ULONG(batchSize))},
             nullptr);
}

CStatus CDocVaultHost::CreateFilesCollection(LONG throughput) {
  return Run(CString(u"CreateFilesCollection"), {CArgument::Number(VT_I4, ULONG(throughput))}, nullptr);
}

CStatus CDocVaultHost::CreateChangeFeed() { return Call(CString(u"CreateChangeFeed")); }
CStatus CDocVaultHost::CreateFilesQuery() { return Call(CString(u"CreateFilesQuery")); }

// The same variable can be passed again for the next record, because Run frees the previous string
// when it stores the new one.
CStatus CDocVaultHost::GetQueryRecord(BSTR& record) { return Run(CString(u"GetQueryRecord"), {}, &record); }
CStatus CDocVaultHost::GetChangeFeedRecord(BSTR& record) { return Run(CString(u"GetChangeFeedRecord"), {}, &record); }
CStatus CDocVaultHost::CreateVolumeId(BSTR& id) { return Run(CString(u"CreateVolumeId"), {}, &id); }

CStatus CDocVaultHost::ReadFile(const CString& key, ULONG kernelInterface, BSTR& content) {
  return Run(CString(u"ReadFile"), {CArgument::Text(key), CArgument::Number(VT_UI4, kernelInterface)}, &content);
}

// The length is sent as its own argument and is not checked against the content here, so the
// caller must keep the two consistent.
CStatus CDocVaultHost::WriteFile(const CString& key, ULONG kernelInterface, const CString& name, ULONG attributes,
                                 ULONG length, const CString& content) {
  return Run(CString(u"WriteFile"),
             {CArgument::Text(key), CArgument::Number(VT_UI4, kernelInterface), CArgument::Text(name),
              CArgument::Number(VT_UI4, attributes), CArgument::Number(VT_UI4, length), CArgument::Text(content)},
             nullptr);
}

CStatus CDocVaultHost::DeleteFile(const CString& key, ULONG kernelInterface, const CString& name) {
  return Run(CString(u"DeleteFile"),
             {CArgument::Text(key), CArgument::Number(VT_UI4, kernelInterface), CArgument::Text(name)}, nullptr);
}

// The share access is sent as VT_UI2 and keeps its 16-bit width, unlike the kernel interface,
// which goes as VT_UI4. The reply is handed over as unparsed text.
CStatus CDocVaultHost::ClaimLock(const CString& lockId, const CString& etag, ULONG kernelInterface,
                                 const CString& name, USHORT shareAccess, BSTR& reply) {
  return Run(CString(u"ClaimLock"),
             {CArgument::Text(lockId), CArgument::Text(etag), CArgument::Number(VT_UI4, kernelInterface),
              CArgument::Text(name), CArgument::Number(VT_UI2, shareAccess)},
             &reply);
}

CStatus CDocVaultHost::ReleaseLock(const CString& lockId, const CString& etag) {
  return Run(CString(u"ReleaseLock"), {CArgument::Text(lockId), CArgument::Text(etag)}, nullptr);
}
