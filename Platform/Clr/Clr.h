// The hosted runtime as the system's code sees it: a meta host that hands out one runtime
// version, a runtime host with its default domain, assemblies, types and instances, and the call
// of a member by name with VARIANT arguments.
//
// No managed code runs here. An "assembly" is a set of native types registered under the
// assembly's name (TypeRegistry.h); loading it only finds that set. The interfaces keep the names,
// the results and the HRESULTs that a caller of the real runtime relies on, so the host code is
// written once against them:
// - only "v4.0.30319" is loadable; GetRuntime accepts any version text and IsLoadable says no;
// - an assembly nobody registered fails to load as a missing file (0x80070002);
// - a type the assembly lacks is a null type with S_OK;
// - members are found by their exact name; an unknown member, or arguments of the wrong number
//   or types, is COR_E_MISSINGMETHOD;
// - a member that fails gives COR_E_TARGETINVOCATION, and the member "Exception" of the same
//   instance then answers the failure's message on the calling thread.
#pragma once

#include "Clr/ClrApi.h"
#include "Win/Guid.h"
#include "Win/Unknown.h"
#include "Win/Variant.h"

constexpr HRESULT COR_E_MISSINGMETHOD = HRESULT(0x80131513u);
constexpr HRESULT COR_E_TARGET = HRESULT(0x80131603u);
constexpr HRESULT COR_E_TARGETINVOCATION = HRESULT(0x80131604u);
constexpr HRESULT COR_E_FILENOTFOUND = HRESULT(0x80070002u);
namespace clr {
// What an invocation answers when the member failed (threw, in the runtime's words).
constexpr HRESULT TargetInvocation = COR_E_TARGETINVOCATION;
}  // namespace clr

// The binding flags of InvokeMember that the callers pass.
enum BindingFlags : LONG {
  BindingFlags_Default = 0x0,
  BindingFlags_Instance = 0x4,
  BindingFlags_Static = 0x8,
  BindingFlags_Public = 0x10,
  BindingFlags_InvokeMethod = 0x100,
};

// Class and interface identities of the stand-ins; only these are recognised.
KVCLR_API extern const CLSID CLSID_CLRMetaHost;
KVCLR_API extern const IID IID_ICLRMetaHost;
KVCLR_API extern const IID IID_ICLRRuntimeInfo;
KVCLR_API extern const CLSID CLSID_CorRuntimeHost;
KVCLR_API extern const IID IID_ICorRuntimeHost;
KVCLR_API extern const IID IID__AppDomain;
KVCLR_API extern const IID IID__Assembly;
KVCLR_API extern const IID IID__Type;

struct _Binder;  // never made: callers pass no binder

struct KVCLR_API _Type : IUnknown {
  // Calls the member `name` on `target` (an instance made by CreateInstance of the same
  // assembly) with the arguments of `args`, a one-dimensional VARIANT array, or none when null.
  // The member's return value goes to *result (VT_EMPTY for a member without one); *result is
  // cleared first.
  virtual HRESULT InvokeMember_3(BSTR name, BindingFlags flags, _Binder* binder, VARIANT target,
                                 SAFEARRAY* args, VARIANT* result) = 0;
  // The type's full name.
  virtual HRESULT get_FullName(BSTR* name) = 0;

 protected:
  ~_Type() override = default;
};

struct KVCLR_API _Assembly : IUnknown {
  // *type is null (with S_OK) when the assembly has no type of that exact name.
  virtual HRESULT GetType_2(BSTR name, _Type** type) = 0;
  // A new instance of the type as VT_UNKNOWN; VT_EMPTY (with S_OK) when the assembly has no
  // such type.
  virtual HRESULT CreateInstance(BSTR typeName, VARIANT* instance) = 0;

 protected:
  ~_Assembly() override = default;
};

struct KVCLR_API _AppDomain : IUnknown {
  // COR_E_FILENOTFOUND for an assembly that nobody registered.
  virtual HRESULT Load_2(BSTR assemblyName, _Assembly** assembly) = 0;

 protected:
  ~_AppDomain() override = default;
};

struct KVCLR_API ICorRuntimeHost : IUnknown {
  virtual HRESULT Start() = 0;
  // The default domain as IUnknown; ask it for IID__AppDomain.
  virtual HRESULT GetDefaultDomain(IUnknown** domain) = 0;

 protected:
  ~ICorRuntimeHost() override = default;
};

struct KVCLR_API ICLRRuntimeInfo : IUnknown {
  virtual HRESULT IsLoadable(BOOL* loadable) = 0;
  // CLSID_CorRuntimeHost / IID_ICorRuntimeHost; E_FAIL for a version that is not loadable.
  virtual HRESULT GetInterface(REFCLSID clsid, REFIID iid, void** object) = 0;

 protected:
  ~ICLRRuntimeInfo() override = default;
};

struct KVCLR_API ICLRMetaHost : IUnknown {
  virtual HRESULT GetRuntime(LPCWSTR version, REFIID iid, void** runtime) = 0;

 protected:
  ~ICLRMetaHost() override = default;
};

// The one entry point: CLSID_CLRMetaHost / IID_ICLRMetaHost.
extern "C" KVCLR_API HRESULT CLRCreateInstance(REFCLSID clsid, REFIID iid, LPVOID* object);
