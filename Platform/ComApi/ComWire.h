// How the COM objects of a service ask the archive service: each call becomes one request on the
// archive service's socket ("Korvane.KVService", the record format of the services' client),
// answered by one reply. The objects a service holds are thin: a volume knows its identifier and
// names, an entry the state it had when it was looked up; everything else is asked again.
//
// Request input: u32 operation, then its arguments. Reply data: u32 HRESULT of the call, then,
// on success, its result. Texts are u32 character count and UTF-16 characters; every field is
// little-endian and read only inside the bytes received.
//
//   operation          arguments                       result
//   1 VolumeByName     text name                       volume
//   2 VolumeSet        text set id                     (none)
//   3 VolumeSetVolumes text set id                     u32 n, n volumes
//   4 FindEntry        u64 volume identifier, text     entry
//   5 Control          u64 identifier, text path,      (none)
//                      u32 code, u32 n, n bytes
//   6 Command          u32 command, u32 n, n bytes,    u32 n, n bytes (exactly the
//                      u32 output length               output length)
//   7 Identity         (none)                          u32 system id
//   8 VolumeSets       (none)                          u32 n, n sets
//   9 Devices          (none)                          u32 n, n devices
//  10 FindVolumeSets   text set id                     u32 n, n sets
//  11 FindVolumes      text volume id                  u32 n, n volumes
//  12 Volume           u64 identifier                  volume
//  13 VolumeState      u64 identifier                  state
//  14 NamedProperty    u64 identifier, text name       u8 kind (0 empty, 1 u32, 2 u64, 3 text), value
//  15 Cartridges       u64 identifier                  u32 n, n cartridges
//  16 FindFile         text path, u32 fragment         file
//  17 FileState        u64 identifier, text path,      u8 complete, u8 active
//                      u32 fragment, generation, version
//  18 SetName          u32 object kind, text id, text  (none)      (a control)
//  19 SetBusy          u64 identifier, u8 busy         (none)      (a control)
//  20 RescanMedia      text device serial              (none)      (a control)
//  21 CartridgeCommand text cartridge id, u32 command, u32 n, n bytes (a control)
//                      u32 n, n bytes, u32 output length
//  22 Advise           u32 event kind, text key        u32 server cookie
//  23 Unadvise         u32 server cookie               (none)
// volume: u64 identifier, texts name, id, medium name, set id, u32 write strategy
// entry:  u8 deleted, u64 size, u64 time (the bits of the OLE date), u32 generation,
//         u32 n, n pairs (u32 generation, u32 latest version)
// set:    texts id, name        device: texts serial, type name, u32 type code
// cartridge: texts id, name, u64 identifier (the first word of its information block)
// state:  u8 busy, u8 enabled, u32 type code, u8 flag A, u8 flag B
// file:   u64 volume identifier, text path as recorded, u32 fragment
//
// Events: a connection that advised gets, for each event of a source it advised, a message with
// the tag KV_COM_EVENT_TAG and the data: u32 server cookie, u32 DISPID, u32 event kind. The
// changed object is the source itself, which the client holds.
// The keys of the sources: the system "", a set its id in upper case, a volume its identifier in
// decimal, a cartridge its id, a file "<volume identifier>|<path>", a fragment
// "<volume identifier>|<path>|<fragment>|<generation>|<version>".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ComApi.h"

namespace kvcom {

// The socket codes: reads are anyone's; a control changes what the archive service keeps, and
// carries the access bit (0x4000) that asks for an administrator. A command of the system object
// goes as a control too: it hands out secrets.
constexpr DWORD KV_COM_QUERY = 0x931C0;
constexpr DWORD KV_COM_CONTROL = 0x971C0;

enum class Operation : DWORD {
  VolumeByName = 1,
  VolumeSet = 2,
  VolumeSetVolumes = 3,
  FindEntry = 4,
  Control = 5,
  Command = 6,
  Identity = 7,
  VolumeSets = 8,
  Devices = 9,
  FindVolumeSets = 10,
  FindVolumes = 11,
  Volume = 12,
  VolumeState = 13,
  NamedProperty = 14,
  Cartridges = 15,
  FindFile = 16,
  FileState = 17,
  SetName = 18,
  SetBusy = 19,
  RescanMedia = 20,
  CartridgeCommand = 21,
  Advise = 22,
  Unadvise = 23,
};
constexpr DWORD kLastOperation = DWORD(Operation::Unadvise);
// The operations that change what the archive service keeps: sent under KV_COM_CONTROL.
inline bool IsControl(Operation op) {
  return op == Operation::Control || op == Operation::Command || op == Operation::SetName ||
         op == Operation::SetBusy || op == Operation::RescanMedia || op == Operation::CartridgeCommand;
}

// The tag of an event message.
constexpr ULONGLONG KV_COM_EVENT_TAG = ~0ull;

enum class EventKind : DWORD { System = 1, VolumeSet = 2, Volume = 3, Cartridge = 4, ActiveFile = 5, Fragment = 6 };
// The objects SetName names.
enum class ObjectKind : DWORD { VolumeSet = 1, Volume = 2, Cartridge = 3 };

struct SetData {
  std::u16string id, name;
};
struct DeviceData {
  std::u16string serial, typeName;
  DWORD type = 0;
};
struct CartridgeData {
  std::u16string id, name;
  ULONGLONG identifier = 0;
};
struct VolumeState {
  bool busy = false, enabled = false, flagA = false, flagB = false;
  DWORD type = 0;
};
struct FileData {
  ULONGLONG volume = 0;
  std::u16string path;
  DWORD fragment = 0;
};

struct VolumeData {
  ULONGLONG identifier = 0;
  std::u16string name;    // as the COM API names it
  std::u16string id;      // "SSSSSSSS-NNNNNNNN-VVVVVVVV"
  std::u16string medium;  // the container's name
  std::u16string set;     // the volume set's id as the COM API names it
  DWORD writeStrategy = 0;
};

struct EntryData {
  bool deleted = false;
  ULONGLONG size = 0;
  DATE time = 0;
  ULONG generation = 0;
  std::vector<std::pair<ULONG, ULONG>> versions;  // generation, its latest version
};

class CWireWriter {
 public:
  CWireWriter& U8(BYTE v);
  CWireWriter& U32(DWORD v);
  CWireWriter& U64(ULONGLONG v);
  CWireWriter& Text(const std::u16string& text);
  CWireWriter& Bytes(const BYTE* data, DWORD length);
  CWireWriter& Volume(const VolumeData& v);
  CWireWriter& Entry(const EntryData& e);
  CWireWriter& Set(const SetData& s) { return Text(s.id).Text(s.name); }
  CWireWriter& Device(const DeviceData& d) { return Text(d.serial).Text(d.typeName).U32(d.type); }
  CWireWriter& Cartridge(const CartridgeData& c) { return Text(c.id).Text(c.name).U64(c.identifier); }
  CWireWriter& File(const FileData& f) { return U64(f.volume).Text(f.path).U32(f.fragment); }
  std::vector<BYTE>& Data() { return m_bytes; }

 private:
  std::vector<BYTE> m_bytes;
};

// Reads fields in order; a field that passes the end makes the reader bad (and reads as 0 or
// empty) from there on.
class CWireReader {
 public:
  CWireReader(const BYTE* data, std::size_t length) : m_data(data), m_length(length) {}
  BYTE U8();
  DWORD U32();
  ULONGLONG U64();
  std::u16string Text();
  // A view of the next length bytes (null when they are not there).
  const BYTE* Bytes(DWORD length);
  VolumeData Volume();
  EntryData Entry();
  SetData Set() {
    SetData d;
    d.id = Text();
    d.name = Text();
    return d;
  }
  DeviceData Device() {
    DeviceData d;
    d.serial = Text();
    d.typeName = Text();
    d.type = U32();
    return d;
  }
  CartridgeData Cartridge() {
    CartridgeData d;
    d.id = Text();
    d.name = Text();
    d.identifier = U64();
    return d;
  }
  FileData File() {
    FileData d;
    d.volume = U64();
    d.path = Text();
    d.fragment = U32();
    return d;
  }
  bool Good() const { return m_good; }
  // Good, and every byte read.
  bool Done() const { return m_good && m_offset == m_length; }

 private:
  bool Take(std::size_t bytes);
  const BYTE* m_data;
  std::size_t m_length;
  std::size_t m_offset = 0;
  bool m_good = true;
};

// Where the proxy objects send their calls.
class CComChannel {
 public:
  virtual ~CComChannel() = default;
  // Sends one call (code KV_COM_QUERY or KV_COM_CONTROL) and gives the reply's data behind its
  // HRESULT in result. The HRESULT of the call, or the transport's failure.
  virtual HRESULT Call(DWORD code, const std::vector<BYTE>& input, std::vector<BYTE>& result) = 0;
  // Events come over connections of the archive service's socket; a channel without one
  // advises no sink.
  virtual bool CarriesEvents() const { return false; }
};

// The channel to the archive service's socket: connects on first use and again after the
// archive service went away, so the objects made over it outlive a restart of the archive
// service. HRESULT_FROM_WIN32(ERROR_NOT_READY) while nothing answers on the socket.
std::shared_ptr<CComChannel> NewSocketChannel();

// A system object whose calls go through the channel.
ISystem* NewProxySystem(std::shared_ptr<CComChannel> channel);
// The system object of the archive service's socket; every system object it gives shares one
// set of objects and one events connection.
ISystem* SocketSystem();

}  // namespace kvcom
