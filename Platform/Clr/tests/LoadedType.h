// Walks the runtime's hosting interfaces the way a host does, up to one instance of a registered
// type, and invokes members of it. Each step is checked as the test goes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "Clr/Clr.h"

class CLoadedType {
 public:
  ICLRMetaHost* meta = nullptr;
  ICLRRuntimeInfo* info = nullptr;
  ICorRuntimeHost* host = nullptr;
  _AppDomain* domain = nullptr;
  _Assembly* assembly = nullptr;
  _Type* type = nullptr;
  CComVariant instance;

  CLoadedType(const std::u16string& assemblyName, const std::u16string& typeName) {
    EXPECT_EQ(CLRCreateInstance(CLSID_CLRMetaHost, IID_ICLRMetaHost, (void**)&meta), S_OK);
    EXPECT_EQ(meta->GetRuntime(u"v4.0.30319", IID_ICLRRuntimeInfo, (void**)&info), S_OK);
    EXPECT_EQ(info->GetInterface(CLSID_CorRuntimeHost, IID_ICorRuntimeHost, (void**)&host), S_OK);
    EXPECT_EQ(host->Start(), S_OK);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(host->GetDefaultDomain(&unknown), S_OK);
    EXPECT_EQ(unknown->QueryInterface(IID__AppDomain, (void**)&domain), S_OK);
    unknown->Release();
    CComBSTR name(assemblyName.c_str()), typeText(typeName.c_str());
    EXPECT_EQ(domain->Load_2(name, &assembly), S_OK);
    EXPECT_EQ(assembly->GetType_2(typeText, &type), S_OK);
    EXPECT_EQ(assembly->CreateInstance(typeText, &instance), S_OK);
  }
  ~CLoadedType() {
    for (IUnknown* p : std::initializer_list<IUnknown*>{type, assembly, domain, host, info, meta})
      if (p) p->Release();
  }
  CLoadedType(const CLoadedType&) = delete;
  CLoadedType& operator=(const CLoadedType&) = delete;

  // Invokes on the instance (or on `target`) with the arguments; none: no argument array at all.
  HRESULT Invoke(const char16_t* member, const std::vector<CComVariant>& args, VARIANT* result,
                 const VARIANT* target = nullptr) {
    SAFEARRAY* array = nullptr;
    if (!args.empty()) {
      array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(args.size()));
      for (LONG i = 0; i < LONG(args.size()); ++i)
        SafeArrayPutElement(array, &i, const_cast<CComVariant*>(&args[std::size_t(i)]));
    }
    HRESULT hr = type->InvokeMember_3(
        CComBSTR(member),
        BindingFlags(BindingFlags_InvokeMethod | BindingFlags_Public | BindingFlags_Instance),
        nullptr, target ? *target : instance, array, result);
    SafeArrayDestroy(array);
    return hr;
  }
};
