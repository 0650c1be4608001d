#include "DocToolHost.h"

namespace {

struct CVariantGuard {
  VARIANT v;
  CVariantGuard() { VariantInit(&v); }
  ~CVariantGuard() { VariantClear(&v); }
};

CString BstrText(BSTR b) { return b ? CString(std::u16string(b, SysStringLen(b))) : CString(); }

}  // namespace

CDocToolHost::CDocToolHost()
    : CDocToolHostBase(CString(RuntimeVersion), CString(AssemblyName), CString(TypeName)) {}
CDocToolHost::~CDocToolHost() = default;

CStatus CDocToolHost::MakeError(HRESULT hr, const CString& member) {
  if (hr != COR_E_TARGETINVOCATION) return CDocToolHostBase::MakeError(hr, member);
  // The instance keeps what the member threw; its text says more than the runtime's code.
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  BSTR name = SysAllocString(u"Exception");
  if (!name) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
  CVariantGuard text;
  const HRESULT invoked = call->Invoke(name, &text.v);
  if (invoked < 0) return CDocToolHostBase::MakeError(invoked, CString(u"Exception"));
  const HRESULT changed = VariantChangeType(&text.v, &text.v, 0, VT_BSTR);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  m_lastException = BstrText(text.v.bstrVal);
  return CDocToolHostBase::MakeError(hr, member);
}

CStatus CDocToolHost::Call(const CString& member, std::initializer_list<CArgument> arguments, VARIANT* result) {
  std::shared_ptr<CCall> call;
  CStatus s = CreateCall(call);
  if (s.Failed()) return s;
  for (const CArgument& a : arguments) {
    CVariantGuard v;
    switch (a.type) {
      case VT_BSTR:
        v.v.bstrVal = SysAllocStringLen(a.text.GetString(), UINT(a.text.GetLength()));
        if (!v.v.bstrVal) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
        break;
      case VT_I4: v.v.lVal = LONG(ULONG(a.number)); break;
      case VT_UI8: v.v.ullVal = a.number; break;
      default: return CErrorHRESULT(__FILE__, __LINE__, E_INVALIDARG);
    }
    v.v.vt = a.type;
    s = call->AddArgument(v.v);
    if (s.Failed()) return s;
  }
  BSTR name = SysAllocStringLen(member.GetString(), UINT(member.GetLength()));
  if (!name) return CErrorHRESULT(__FILE__, __LINE__, E_OUTOFMEMORY);
  CVariantGuard scratch;
  const HRESULT hr = call->Invoke(name, result ? result : &scratch.v);
  if (hr < 0) return MakeError(hr, member);
  return {};
}

CStatus CDocToolHost::CallWithText(const CString& member, const CString& text) {
  return Call(member, {{VT_BSTR, text, 0}});
}

CStatus CDocToolHost::CallForCount(const CString& member, const CString& text, ULONGLONG& count) {
  CVariantGuard result;
  CStatus s = Call(member, {{VT_BSTR, text, 0}}, &result.v);
  if (s.Failed()) return s;
  const HRESULT changed = VariantChangeType(&result.v, &result.v, 0, VT_UI8);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  count = result.v.ullVal;
  return {};
}

CStatus CDocToolHost::GetQueryRecord(CString& record) {
  CVariantGuard result;
  CStatus s = Call(CString(u"GetQueryRecord"), {}, &result.v);
  if (s.Failed()) return s;
  const HRESULT changed = VariantChangeType(&result.v, &result.v, 0, VT_BSTR);
  if (changed < 0) return CErrorHRESULT(__FILE__, __LINE__, changed);
  record = BstrText(result.v.bstrVal);
  return {};
}
