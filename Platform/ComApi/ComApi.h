// The archive service's COM API as the services call it: C++ interfaces with HRESULT results and
// counted references (IUnknown). The objects behind them are the archive service's; which one
// serves a process is registered with SetSystemProvider (the archive host registers itself when
// it runs in the same process), and CreateSystem stands where a service would create the
// service's COM object. With no provider registered, CreateSystem answers a proxy whose every
// call is asked of the archive service behind the socket "Korvane.KVService" (ComApiProxy.h).
//
// Only what the services use is here. The interfaces are dual on the archive service's side; here
// the objects answer QueryInterface for IDispatch and their own identity, and each interface
// declares its operations in the archive service's order.
//
// Results the callers rely on: KV_E_NOT_FOUND (0x80070490) for a volume or volume set that does
// not exist, KV_E_NO_ENTRY (0x80070002) for a path the catalogue has no entry of; lists are
// one-dimensional SAFEARRAYs of VT_DISPATCH, which the caller destroys.
//
//   ISystem* system = nullptr;
//   if (SUCCEEDED(CreateSystem(&system))) {
//     IVolume* volume = nullptr;
//     BSTR name = SysAllocString(u"PHOTOS");
//     HRESULT hr = system->GetVolumeByName(name, &volume);   // 0x80070490: no such volume
//     ICatalogue* root = nullptr;
//     ICatalogueEntry* entry = nullptr;
//     hr = volume->GetCatalogue(&root);
//     hr = root->FindEntry(path, &entry);                    // 0x80070002: no entry
//     ...
//   }
#pragma once

#include "Win/Unknown.h"
#include "Win/Variant.h"

inline constexpr CLSID CLSID_KVSystem{0xB0E4A6E9, 0x6EC0, 0x4453, {0xB9, 0xFC, 0xBD, 0x32, 0x73, 0x30, 0xAC, 0x1C}};
inline constexpr IID IID_ISystem{0x4946E6C4, 0xBDBE, 0x4757, {0x95, 0x31, 0xAF, 0x1E, 0xCD, 0xF3, 0x3C, 0x38}};
inline constexpr IID IID_IVolumeSet{0x96F34FE1, 0x884A, 0x4C09, {0xBB, 0x66, 0x00, 0x2D, 0xC9, 0xD7, 0xBD, 0x2D}};
inline constexpr IID IID_IVolume{0x0356DFC0, 0xB271, 0x4450, {0x8F, 0x21, 0x54, 0xA7, 0x62, 0xF5, 0x85, 0xA1}};
inline constexpr IID IID_INamedProperties{0xF93B590E, 0x68A4, 0x443A, {0xAB, 0x32, 0x3E, 0x36, 0xA1, 0x2A, 0x8D, 0x7A}};
inline constexpr IID IID_ICommandInterface{0xFE5359F0, 0x946A, 0x44FC, {0x98, 0x4A, 0x8D, 0x28, 0x3A, 0xC1, 0xA0, 0xA0}};
inline constexpr IID IID_IEntryControl{0x9EF9DA64, 0x4DEB, 0x4490, {0xB9, 0x8F, 0x50, 0xBD, 0x75, 0x68, 0x61, 0xCE}};

// CreateSystem when no archive service serves this process.
constexpr HRESULT KV_REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
// No such volume or volume set.
constexpr HRESULT KV_E_NOT_FOUND = HRESULT(0x80070490u);
// No catalogue entry of the path.
constexpr HRESULT KV_E_NO_ENTRY = HRESULT(0x80070002u);
// Bytes of a volume's information block.
constexpr DWORD KV_VOLUME_INFORMATION_SIZE = 336;
// The control code of the fragment-property (storage tier) request to a catalogue entry.
constexpr DWORD KV_CONTROL_FRAGMENT_PROPERTY = 0x92170;
// The volume set of the volumes the archive service found in containers it did not write (the
// change-feed volumes).
inline constexpr char16_t KV_FOREIGN_VOLUME_SET[] = u"FFFFFFFF-00000003";
// The same for the buckets of the Amazon S3 type.
inline constexpr char16_t KV_FOREIGN_S3_VOLUME_SET[] = u"FFFFFFFF-00000004";

// The command that answers a secret the archive service keeps for the companion services: input
// the secret's name (KV_SECRET_REQUEST_SIZE bytes, UTF-16LE, NUL-terminated, zero-filled), output
// the reply block (KV_SECRET_REPLY_SIZE bytes: u32 little-endian ciphertext length, then at most
// KV_SECRET_CIPHER_MAX bytes of ciphertext). An unknown name answers S_OK with length 0.
constexpr DWORD KV_COMMAND_GET_SECRET = 618888;
constexpr DWORD KV_SECRET_REQUEST_SIZE = 520;
constexpr DWORD KV_SECRET_REPLY_SIZE = 268;
constexpr DWORD KV_SECRET_CIPHER_MAX = 264;

// The information and command side of an archive-service object, reached from it with
// QueryInterface(IID_ICommandInterface).
struct ICommandInterface : IUnknown {
  // Fills information (length bytes, at least the object's block size: 336 for a volume) with the
  // object's information block; E_INVALIDARG when it is too small, E_POINTER when null.
  virtual HRESULT GetInformation(BYTE* information, DWORD length) = 0;
  // Sends a numbered command with its input block; the answer fills output (outputLength bytes).
  // The system object serves KV_COMMAND_GET_SECRET; E_NOTIMPL for a command the object does not
  // know, E_INVALIDARG for blocks of the wrong size, E_ACCESSDENIED for a caller the command is
  // not for.
  virtual HRESULT ExecuteCommand(DWORD command, const BYTE* input, DWORD inputLength, BYTE* output,
                                 DWORD outputLength) = 0;

 protected:
  ~ICommandInterface() override = default;
};

// The property object of a volume (IVolume::GetProperties) answers QueryInterface for this.
struct INamedProperties : IDispatch {
  // The value of a named property; "WriteStrategy" is the volume's write strategy (VT_UI4).
  // DISP_E_UNKNOWNNAME for a name the object does not have.
  virtual HRESULT GetNamedProperty(BSTR name, VARIANT* value) = 0;

 protected:
  ~INamedProperties() override = default;
};

// A catalogue entry's control interface (QueryInterface(IID_IEntryControl) of the entry).
struct IEntryControl : IUnknown {
  // Sends a control request about the entry: KV_CONTROL_FRAGMENT_PROPERTY with the tier request
  // block as input. S_OK when the archive service took it; E_INVALIDARG for a block that does not
  // hold together; E_NOTIMPL for another code.
  virtual HRESULT Control(DWORD code, const BYTE* input, DWORD inputLength, BYTE* output, DWORD outputLength,
                          DWORD* returned) = 0;

 protected:
  ~IEntryControl() override = default;
};

// The catalogue's entry of one path: its newest state when it was looked up.
struct ICatalogueEntry : IDispatch {
  // The creation time of the newest version as an OLE date.
  virtual HRESULT GetTime(DATE* time) = 0;
  // VARIANT_TRUE when the newest record of the path deletes it.
  virtual HRESULT GetDeleted(VARIANT_BOOL* deleted) = 0;
  // The file size of the newest version.
  virtual HRESULT GetSize(ULONGLONG* size) = 0;
  virtual HRESULT GetGeneration(ULONG* generation) = 0;
  // The latest version of the generation; KV_E_NO_ENTRY when the path has no such generation.
  virtual HRESULT GetVersion(ULONG generation, ULONG* version) = 0;

 protected:
  ~ICatalogueEntry() override = default;
};

// The root of a volume's catalogue.
struct ICatalogue : IDispatch {
  // The entry of a path (no namespace prefix: "dir/file"); KV_E_NO_ENTRY when the catalogue has
  // no record of it.
  virtual HRESULT FindEntry(BSTR path, ICatalogueEntry** entry) = 0;

 protected:
  ~ICatalogue() override = default;
};

// The medium that carries a volume.
struct IMedium : IDispatch {
  // The medium's name: the container or bucket name, as the store spells it.
  virtual HRESULT GetName(BSTR* name) = 0;

 protected:
  ~IMedium() override = default;
};

struct IVolume : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;
  // The volume's identifier text ("SSSSSSSS-NNNNNNNN-VVVVVVVV").
  virtual HRESULT GetIdentifier(BSTR* identifier) = 0;
  // The property object; its INamedProperties reads the volume's settings.
  virtual HRESULT GetProperties(IDispatch** properties) = 0;
  virtual HRESULT GetCatalogue(ICatalogue** catalogue) = 0;
  virtual HRESULT GetMedium(IMedium** medium) = 0;

 protected:
  ~IVolume() override = default;
};

struct IVolumeSet : IDispatch {
  // The volumes of the set: a new SAFEARRAY of VT_DISPATCH (each element answers IID_IVolume),
  // which the caller destroys.
  virtual HRESULT GetVolumes(SAFEARRAY** volumes) = 0;

 protected:
  ~IVolumeSet() override = default;
};

struct ISystem : IDispatch {
  // The volume set of an identifier text ("SSSSSSSS-NNNNNNNN"); KV_E_NOT_FOUND when there is none.
  virtual HRESULT GetVolumeSetById(BSTR identifier, IVolumeSet** set) = 0;
  // KV_E_NOT_FOUND when the archive service has no volume of that name (names compare exactly).
  virtual HRESULT GetVolumeByName(BSTR name, IVolume** volume) = 0;

 protected:
  ~ISystem() override = default;
};

// Makes a new reference to the system object of the archive service that serves this process.
using KVSystemProvider = HRESULT (*)(void* context, ISystem** system);
// Registers the provider (null: none, which brings back the proxy); the context is handed back
// to it.
void SetSystemProvider(KVSystemProvider provider, void* context);
// The system object: S_OK and a reference the caller releases; E_POINTER when system is null.
// Without a registered provider the object is the proxy of the archive service's socket, made
// whether or not the archive service runs now: its calls fail while it is away.
HRESULT CreateSystem(ISystem** system);

// The volume identifier of a volume: the first 64-bit word of its information block; 0 when the
// volume gives no command interface or no block.
ULONGLONG GetVolumeIdentifier(IVolume* volume);
