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
// volume: u64 identifier, texts name, id, medium name, set id, u32 write strategy
// entry:  u8 deleted, u64 size, u64 time (the bits of the OLE date), u32 generation,
//         u32 n, n pairs (u32 generation, u32 latest version)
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
};

// The channel to the archive service's socket: connects on first use and again after the
// archive service went away, so the objects made over it outlive a restart of the archive
// service. HRESULT_FROM_WIN32(ERROR_NOT_READY) while nothing answers on the socket.
std::shared_ptr<CComChannel> NewSocketChannel();

// A system object whose calls go through the channel.
ISystem* NewProxySystem(std::shared_ptr<CComChannel> channel);

}  // namespace kvcom
