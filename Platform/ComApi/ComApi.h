// The archive service's COM API as the services call it: C++ interfaces with HRESULT results and
// counted references (IUnknown). The objects behind them are the archive service's; which one
// serves a process is registered with SetSystemProvider (the archive host registers itself when
// it runs in the same process), and CreateSystem stands where a service would create the
// service's COM object.
//
// Only what the services use is here so far: a volume found by name, its name and identifier,
// and the command interface's information block, whose first 64-bit word is the volume
// identifier that catalogue requests and notifications carry.
//
//   ISystem* system = nullptr;
//   if (SUCCEEDED(CreateSystem(&system))) {
//     IVolume* volume = nullptr;
//     BSTR name = SysAllocString(u"photos");
//     HRESULT hr = system->GetVolumeByName(name, &volume);   // 0x80070490: no such volume
//     ...
//   }
#pragma once

#include "Win/Unknown.h"
#include "Win/Variant.h"

inline constexpr CLSID CLSID_KVSystem{0xB0E4A6E9, 0x6EC0, 0x4453, {0xB9, 0xFC, 0xBD, 0x32, 0x73, 0x30, 0xAC, 0x1C}};
inline constexpr IID IID_ISystem{0x4946E6C4, 0xBDBE, 0x4757, {0x95, 0x31, 0xAF, 0x1E, 0xCD, 0xF3, 0x3C, 0x38}};
inline constexpr IID IID_IVolume{0x0356DFC0, 0xB271, 0x4450, {0x8F, 0x21, 0x54, 0xA7, 0x62, 0xF5, 0x85, 0xA1}};
inline constexpr IID IID_ICommandInterface{0xFE5359F0, 0x946A, 0x44FC, {0x98, 0x4A, 0x8D, 0x28, 0x3A, 0xC1, 0xA0, 0xA0}};

// CreateSystem when no archive service serves this process.
constexpr HRESULT KV_REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
// No such volume or volume set.
constexpr HRESULT KV_E_NOT_FOUND = HRESULT(0x80070490u);
// Bytes of a volume's information block.
constexpr DWORD KV_VOLUME_INFORMATION_SIZE = 336;

// The information and command side of an archive-service object, reached from it with
// QueryInterface(IID_ICommandInterface).
struct ICommandInterface : IUnknown {
  // Fills information (length bytes, at least the object's block size: 336 for a volume) with the
  // object's information block; E_INVALIDARG when it is too small, E_POINTER when null.
  virtual HRESULT GetInformation(BYTE* information, DWORD length) = 0;

 protected:
  ~ICommandInterface() override = default;
};

struct IVolume : IUnknown {
  virtual HRESULT GetName(BSTR* name) = 0;
  // The volume's identifier text ("SSSSSSSS-NNNNNNNN-VVVVVVVV").
  virtual HRESULT GetIdentifier(BSTR* identifier) = 0;

 protected:
  ~IVolume() override = default;
};

struct ISystem : IUnknown {
  // KV_E_NOT_FOUND when the archive service has no volume of that name.
  virtual HRESULT GetVolumeByName(BSTR name, IVolume** volume) = 0;

 protected:
  ~ISystem() override = default;
};

// Makes a new reference to the system object of the archive service that serves this process.
using KVSystemProvider = HRESULT (*)(void* context, ISystem** system);
// Registers the provider (null: none); the context is handed back to it.
void SetSystemProvider(KVSystemProvider provider, void* context);
// The system object: S_OK and a reference the caller releases; KV_REGDB_E_CLASSNOTREG when no
// archive service serves this process; E_POINTER when system is null.
HRESULT CreateSystem(ISystem** system);

// The volume identifier of a volume: the first 64-bit word of its information block; 0 when the
// volume gives no command interface or no block.
ULONGLONG GetVolumeIdentifier(IVolume* volume);
