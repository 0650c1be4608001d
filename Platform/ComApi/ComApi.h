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
// Objects stand for the archive service's objects one to one while they are held: a volume (set,
// cartridge, device) asked for again is the same pointer, so that tables may key on it; what an
// object reports is asked when it is asked. The system, volume sets, volumes, cartridges, files
// and fragments are event sources: QueryInterface(IID_IConnectionPointContainer), then
// FindConnectionPoint(event IID) and Advise a sink (IDispatchEvents). Events come on a thread of
// the COM API, one at a time and in the order the archive service made them; a sink advised over
// the socket is advised again by itself when the archive service restarts (events made while it
// was away are not told).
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
inline constexpr IID IID_ICartridge{0x8B6A898C, 0xDADE, 0x452A, {0x9A, 0xD2, 0x94, 0x35, 0x45, 0x89, 0xDC, 0xB4}};
inline constexpr IID IID_IDevice{0x33060280, 0x60EF, 0x42DE, {0xB8, 0xCC, 0x34, 0x51, 0xEC, 0x4D, 0x16, 0x57}};
inline constexpr IID IID_IActiveFile{0xD1D27237, 0xF7A8, 0x4C9E, {0x92, 0xF2, 0x56, 0xB2, 0xB0, 0xD7, 0x55, 0x8A}};
inline constexpr IID IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
// The event interfaces a sink is advised for; the first argument of every event is the object
// that changed (VT_DISPATCH).
inline constexpr IID DIID__ISystemEvents{0xCB391A45, 0xEC41, 0x43C9, {0x8E, 0xB1, 0x9E, 0x40, 0xDF, 0x0B, 0xCC, 0xAB}};
inline constexpr IID DIID__IVolumeSetEvents{0x9C6FA96B, 0x0086, 0x4361, {0x95, 0xE2, 0xF6, 0x3D, 0xBC, 0x4D, 0xDC, 0x89}};
inline constexpr IID DIID__IVolumeEvents{0x66506645, 0xF28B, 0x4209, {0xA5, 0x0E, 0x04, 0x44, 0x5C, 0xFB, 0xCC, 0x1E}};
inline constexpr IID DIID__ICartridgeEvents{0x79CB2430, 0x6A74, 0x4336, {0xB8, 0xB6, 0xD6, 0xCE, 0x3E, 0x4C, 0xD1, 0x82}};
inline constexpr IID DIID__IActiveFileEvents{0x34A3EE3D, 0x995C, 0x48A4, {0xB1, 0xFF, 0x4C, 0x27, 0xA7, 0xC5, 0x4E, 0x02}};
inline constexpr IID DIID__IFragmentEvents{0x39FE3CF3, 0x38EC, 0x4031, {0xB3, 0xCD, 0xB1, 0x1E, 0xF4, 0xD0, 0x8A, 0xAD}};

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
  // The value of a named property, read when asked (names compare without case):
  //   "WriteStrategy"               the volume's write strategy (VT_UI4)
  //   "LastBlockInCatalogue"        the block the catalogue expects next (VT_UI8): one past the
  //                                 blocks of its highest record; VT_EMPTY while it holds none
  //   "FirstBlockInCatalogue"       its lowest block (VT_UI8); the volume's first block (1)
  //                                 while it holds none
  //   "AnchorPoint"                 the folder the volume's paths are anchored at (VT_BSTR);
  //                                 VT_EMPTY: none, the names stand as recorded
  //   "ImportMetadataRestartRecord" the block an interrupted import resumes at (VT_UI8);
  //                                 VT_EMPTY: no import to resume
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

// Dispatch identifiers and arguments of an event as a sink receives them.
using DISPID = LONG;
struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments, last first
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};
// The event every source fires: its first argument is the object that changed.
constexpr DISPID KV_DISPID_CHANGED = 1;
// Fired by the system when its volume sets changed (one came, one went).
constexpr DISPID KV_DISPID_VOLUME_SETS = 2;

// What an event sink implements: the dispatch side of an event interface. A source queries the
// sink it is advised with for the event interface's IID and calls Invoke for each event.
struct IDispatchEvents : IDispatch {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                         void* exception, UINT* argumentError) = 0;

 protected:
  ~IDispatchEvents() override = default;
};

struct IConnectionPointContainer;

// One event interface of a source. Advise keeps a reference to the sink until Unadvise; events
// reach the sink on threads of the COM API, one at a time per source and in the order the
// archive service made them.
struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // E_POINTER for a null sink or cookie; CONNECT_E_CANNOTCONNECT when the sink does not answer
  // the event interface.
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie this point did not give.
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(void** connections) = 0;

 protected:
  ~IConnectionPoint() override = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(void** points) = 0;
  // CONNECT_E_NOCONNECTION for an event interface the object does not fire.
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() override = default;
};

constexpr HRESULT CONNECT_E_NOCONNECTION = HRESULT(0x80040200u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = HRESULT(0x80040202u);

// The type code of object storage, the only kind of device the archive host has.
constexpr LONG KV_TYPE_OBJECT_STORAGE = 17;
// Bytes of a cartridge's information block.
constexpr DWORD KV_CARTRIDGE_INFORMATION_SIZE = 504;
// Requests of the catalogue mirror on the archive service's socket, input the 8-byte volume
// identifier, no output: a mirror starts to follow the volume's catalogue, and stops.
constexpr DWORD KV_REQUEST_MIRROR_ATTACH = 602384;
constexpr DWORD KV_REQUEST_MIRROR_DETACH = 602388;
// The cartridge command that asks whether the volume's catalogue still lies behind the blocks
// its store holds: input u64 cartridge identifier, u32 11, u32 1024; output 12 bytes, the status
// at bytes 4 to 7 (KV_STATUS_CATALOGUE_BEHIND, or 0).
constexpr DWORD KV_COMMAND_CATALOGUE_STATE = 602340;
constexpr DWORD KV_STATUS_CATALOGUE_BEHIND = 0xC0000807;

// A device of the system (an endpoint of the archive host), and the property object of a volume,
// which tells the device kind of the volume's store. The two flags are true on a volume that this
// site writes (its catalogue is made here), false on a replica of another site's volume and on a
// device.
struct IDevice : IDispatch {
  virtual HRESULT GetTypeCode(LONG* type) = 0;
  virtual HRESULT GetFlagA(VARIANT_BOOL* flag) = 0;
  virtual HRESULT GetFlagB(VARIANT_BOOL* flag) = 0;
  // Looks again at the device's media: a container of another site's volume becomes a volume of
  // this one. E_NOTIMPL on a volume's property object.
  virtual HRESULT RescanMedia(LONG flags) = 0;

 protected:
  ~IDevice() override = default;
};

// A fragment of a file version.
struct IFragment : IDispatch {
  // VARIANT_TRUE once every byte of the fragment is in the store and the catalogue.
  virtual HRESULT GetComplete(VARIANT_BOOL* complete) = 0;

 protected:
  ~IFragment() override = default;
};

// A file of a volume (ISystem::FindFile). QueryInterface(IID_IActiveFile) gives IActiveFile.
struct IFile : IDispatch {
  // KV_E_NO_ENTRY when the file has no such version or fragment.
  virtual HRESULT GetFragment(ULONG generation, ULONG version, ULONG fragment, IFragment** object) = 0;

 protected:
  ~IFile() override = default;
};

struct IActiveFile : IDispatch {
  // VARIANT_TRUE while the archive service is writing the file.
  virtual HRESULT GetActive(VARIANT_BOOL* active) = 0;

 protected:
  ~IActiveFile() override = default;
};

struct ICartridge : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;
  // E_INVALIDARG for an empty name or one with control characters.
  virtual HRESULT SetName(BSTR name) = 0;
  // The cartridge's identifier text (the volume id text with its replica number).
  virtual HRESULT GetIdentifier(BSTR* identifier) = 0;

 protected:
  ~ICartridge() override = default;
};

struct IVolumeSet;

// The objects of a system are one object each while someone holds them: asking for the same
// volume (set, cartridge, device) again gives the same pointer, so tables may key on it. What
// they report is asked of the archive service at each call.
struct IVolume : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;
  // The volume's new name: E_INVALIDARG for an empty one or one with '/' or control characters,
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when another volume has it.
  virtual HRESULT SetName(BSTR name) = 0;
  // The volume's identifier text ("SSSSSSSS-NNNNNNNN-VVVVVVVV").
  virtual HRESULT GetIdentifier(BSTR* identifier) = 0;
  // Busy: the volume's catalogue is being brought up to date by a mirror.
  virtual HRESULT GetBusy(VARIANT_BOOL* busy) = 0;
  virtual HRESULT SetBusy(VARIANT_BOOL busy) = 0;
  virtual HRESULT GetEnabled(VARIANT_BOOL* enabled) = 0;
  // The property object; it answers IDevice and INamedProperties.
  virtual HRESULT GetProperties(IDispatch** properties) = 0;
  // The volume's cartridges (one per replica): a new SAFEARRAY of VT_DISPATCH.
  virtual HRESULT GetCartridges(SAFEARRAY** cartridges) = 0;
  virtual HRESULT GetCatalogue(ICatalogue** catalogue) = 0;
  virtual HRESULT GetVolumeSet(IVolumeSet** set) = 0;
  virtual HRESULT GetMedium(IMedium** medium) = 0;

 protected:
  ~IVolume() override = default;
};

struct IVolumeSet : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT SetName(BSTR name) = 0;
  // The set's identifier text ("SSSSSSSS-NNNNNNNN").
  virtual HRESULT GetIdentifier(BSTR* identifier) = 0;
  // The volumes of the set: a new SAFEARRAY of VT_DISPATCH (each element answers IID_IVolume),
  // which the caller destroys.
  virtual HRESULT GetVolumes(SAFEARRAY** volumes) = 0;

 protected:
  ~IVolumeSet() override = default;
};

// The identity object of a system (ISystem::GetIdentity).
struct ISystemIdentity : IDispatch {
  // The system identifier: the number the system's volume ids begin with.
  virtual HRESULT GetSystemID(LONG* id) = 0;

 protected:
  ~ISystemIdentity() override = default;
};

struct ISystem : IDispatch {
  virtual HRESULT GetIdentity(ISystemIdentity** identity) = 0;
  // Every volume set: a new SAFEARRAY of VT_DISPATCH.
  virtual HRESULT GetVolumeSets(SAFEARRAY** sets) = 0;
  // Every device (endpoint): a new SAFEARRAY of VT_DISPATCH answering IID_IDevice.
  virtual HRESULT GetDevices(SAFEARRAY** devices) = 0;
  // The volume set of an identifier text ("SSSSSSSS-NNNNNNNN"); KV_E_NOT_FOUND when there is none.
  virtual HRESULT GetVolumeSetById(BSTR identifier, IVolumeSet** set) = 0;
  // The sets (volumes) whose identifier text is the one given, compared without case: an
  // array of none or one.
  virtual HRESULT FindVolumeSets(BSTR identifier, SAFEARRAY** sets) = 0;
  // KV_E_NOT_FOUND when the archive service has no volume of that name (names compare exactly).
  virtual HRESULT GetVolumeByName(BSTR name, IVolume** volume) = 0;
  virtual HRESULT FindVolumes(BSTR identifier, SAFEARRAY** volumes) = 0;
  // The file of a path with its namespace and the volume's anchor point ("0/dir/f"), searched in
  // every volume; KV_E_NO_ENTRY when no catalogue has it.
  virtual HRESULT FindFile(BSTR path, ULONG fragment, IFile** file) = 0;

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
