/*
 * Invokes members of one loaded type by name: Call packs its typed arguments into VARIANTs in
 * order, invokes the member and turns a failing HRESULT into a status. CallWithText, CallForCount
 * and GetQueryRecord are built on Call, and the last two convert the returned VARIANT in place.
 * When the member itself threw, MakeError makes a second call, for the member "Exception", and
 * keeps its text in m_lastException before the status goes back.
 */
#include "DocToolHost.h"

namespace {

CString BstrText(BSTR b) { return b ? CString(std::u16string(b, SysStringLen(b))) : CString(); }

}  // namespace

CDocToolHost::CDocToolHost()
    : CDocToolHostBase(CString(RuntimeVersion), CString(AssemblyName), CString(TypeName)) {}
CDocToolHost::~CDocToolHost() = default;

// Invokes "Exception" on a new call directly and not through Call: Call reports failures through
// this override, so an "Exception" member that threw would bring control back here again and
// again.
CStatus CDocToolHost::MakeError(HRESULT hr, const CString& member) {
  if (hr != COR_E_TARGETINVOCATION) return CDocToolHostBase::MakeError(hr, member);
  // The instance keeps what the member threw; its text says more than the runtime's code.
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  BSTR name = SysAllocString(u"Exception");
  if (!name) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
  CComVariant text;
  const HRESULT invoked = call->Invoke(name, &text);
  if (invoked < 0) return CDocToolHostBase::MakeError(invoked, CString(u"Exception"));
  const HRESULT changed = VariantChangeType(&text, &text, 0, VT_BSTR);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  m_lastException = BstrText(text.bstrVal);
  return CDocToolHostBase::MakeError(hr, member);
}

CStatus CDocToolHost::Call(const CString& member, std::initializer_list<CArgument> arguments, VARIANT* result) {
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  for (const CArgument& a : arguments) {
    CComVariant v;
    switch (a.type) {
      case VT_BSTR:
        v.bstrVal = SysAllocStringLen(a.text.GetString(), UINT(a.text.GetLength()));
        if (!v.bstrVal) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
        break;
      // Narrowing keeps the low 32 bits: a number of 0xFFFFFFFF arrives as -1.
      case VT_I4: v.lVal = LONG(ULONG(a.number)); break;
      case VT_UI8: v.ullVal = a.number; break;
      default: return CErrorHRESULT(__FILE__, __LINE__, E_INVALIDARG);
    }
    // The tag is set last. Until then the variant is VT_EMPTY, so an early return above has
    // nothing for its destructor to free.
    v.vt = a.type;
    s = call->AddArgument(v);
    if (s.Failed()) return s;
  }
  BSTR name = SysAllocStringLen(member.GetString(), UINT(member.GetLength()));
  if (!name) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
  CComVariant scratch;
  // With no result asked for, scratch takes the member's value and frees it on return.
  const HRESULT hr = call->Invoke(name, result ? result : &scratch);
  if (hr < 0) return MakeError(hr, member);
  return {};
}

CStatus CDocToolHost::CallWithText(const CString& member, const CString& text) {
  return Call(member, {{VT_BSTR, text, 0}});
}

CStatus CDocToolHost::CallForCount(const CString& member, const CString& text, ULONGLONG& count) {
  CComVariant result;
  CStatus s = Call(member, {{VT_BSTR, text, 0}}, &result);
  if (s.Failed()) return s;
  const HRESULT changed = VariantChangeType(&result, &result, 0, VT_UI8);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  count = result.ullVal;
  return {};
}

CStatus CDocToolHost::GetQueryRecord(CString& record) {
  CComVariant result;
  CStatus s = Call(CString(u"GetQueryRecord"), {}, &result);
  if (s.Failed()) return s;
  const HRESULT changed = VariantChangeType(&result, &result, 0, VT_BSTR);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  record = BstrText(result.bstrVal);
  return {};
}
