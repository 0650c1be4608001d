// The archive-service socket of the host. One thread per connection reads whole messages and
// answers each before it reads the next; catalogue changes go to the host one at a time.
//
// Everything a client sends is checked before it is used: the request's lengths against the
// message, then the catalogue record field by field against its kind's layout (lengths, names,
// flags, reserved bytes, the descriptor). A record that does not hold together is answered with
// 0xC000000D and changes nothing; the connection serves on.
#include "HostService.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <span>

#include "ComWire.h"
#include "HostComServer.h"
#include "Win/Coding.h"
#include "Win/Security.h"

namespace {

using kv::GetU16;
using kv::GetU32;
using kv::GetU64;
using kv::GetU8;

// The access bit 0x4000 is part of the number: 618892 is 0x9718C and carries it, while kSubscribe
// and kCatalogueFile do not. Answer relies on this, so a new code must be chosen with the bit in
// mind.
constexpr DWORD kCatalogueRequest = 618892;
constexpr DWORD kSubscribe = 0x93134;
constexpr DWORD kCatalogueFile = 0x931C4;
constexpr DWORD kAdministratorsOnly = 0x4000;  // the code's access bit
// Answer adds these two to the input length, so the shortest request it accepts is 36 + 0 + 140 =
// 176 bytes, and one with an 8-byte input is 184.
constexpr DWORD kRequestHeader = 36, kRequestTrailer = 140;
constexpr LONG kAccessDenied = LONG(0xC0000022u);
constexpr LONG kInvalidParameter = LONG(0xC000000Du);
constexpr LONG kNotFound = LONG(0xC0000225u);
constexpr LONG kUnsuccessful = LONG(0xC0000001u);
constexpr LONG kBufferTooSmall = LONG(0xC0000023u);
constexpr DWORD kCatalogueNotification = 1;
constexpr DWORD kCatalogueNotificationSize = 56;
constexpr DWORD kVolumeNotification = 3, kVolumeNotificationSize = 32, kVolumeGone = 4;
// How often the catalogues that other processes write are looked at.
constexpr DWORD kWatchMilliseconds = 200;

// A record's bytes, read only inside their length.
class CRecordReader {
 public:
  CRecordReader(const BYTE* data, DWORD length) : m_data(data), m_length(length) {}
  // The sum is made in 64 bits because lengths come from the record. With 32 bits, 54 + 0xFFFFFFFF
  // would wrap to 53 and seem to fit.
  bool Has(std::uint64_t offset, std::uint64_t bytes) const { return offset + bytes <= m_length; }
  // The fixed-offset readers from here to Zero do not check the length themselves. A caller must
  // first have shown with Has or Length that the bytes are there.
  DWORD U32(DWORD offset) const { return GetU32(m_data + offset); }
  ULONGLONG U64(DWORD offset) const { return GetU64(m_data + offset); }
  BYTE U8(DWORD offset) const { return GetU8(m_data + offset); }
  bool Flag(DWORD offset) const { return U8(offset) <= 1; }
  bool Zero(DWORD offset, DWORD bytes) const {
    for (DWORD i = 0; i < bytes; ++i)
      if (m_data[offset + i]) return false;
    return true;
  }
  // A name: even, not empty, inside the record, no 0 character in it.
  bool Name(std::uint64_t offset, DWORD bytes, std::u16string& name) const {
    // The bounds are checked before the resize, so a claimed length cannot make the string larger
    // than the record that carries it. A false result may leave the name partly filled; the caller
    // then drops the whole record.
    if (bytes == 0 || bytes % 2 || !Has(offset, bytes)) return false;
    name.resize(bytes / 2);
    for (DWORD i = 0; i < bytes / 2; ++i)
      if ((name[i] = char16_t(GetU16(m_data + offset + 2 * i))) == 0) return false;
    return true;
  }
  // The 0 character that ends the first of two names.
  bool Terminator(std::uint64_t offset) const { return Has(offset, 2) && GetU16(m_data + offset) == 0; }
  const BYTE* At(DWORD offset) const { return m_data + offset; }
  DWORD Length() const { return m_length; }

 private:
  const BYTE* m_data;
  DWORD m_length;
};

// The record of a catalogue request, field by field; false when any field does not fit its kind.
bool DecodeCatalogueRecord(const CRecordReader& r, ULONGLONG& identifier, ArchiveHostCatalogueRecord& out) {
  if (!r.Has(0, 24) || !r.Zero(4, 4)) return false;
  using K = ArchiveHostCatalogueRecord;
  // Starting from a fresh record keeps fields that a kind does not carry at their defaults,
  // whatever the caller passed in.
  out = ArchiveHostCatalogueRecord();
  out.kind = r.U32(0);
  identifier = r.U64(8);
  // Where the record was first made: a replica keeps the record there, a volume of this host
  // gives it a block of its own.
  out.originBlock = r.U64(16);
  switch (out.kind) {
    case K::Sync:
      // The exact length is tested first, so the reads behind it stay inside the 88 bytes: flags
      // at 24 and 25, zeros in 26 to 31 and in 44 to 87.
      if (r.Length() != 88 || !r.Flag(24) || !r.Flag(25) || !r.Zero(26, 6) || !r.Zero(44, 44)) return false;
      out.fileSystemFlag = r.U8(24);
      out.noCatalogueFlag = r.U8(25);
      out.bytes = r.U64(32);
      out.generation = r.U32(40);
      return true;
    case K::Archive: {
      if (!r.Has(0, 84) || !r.Zero(36, 4)) return false;
      out.fragment = r.U32(24);
      out.generation = r.U32(28);
      out.version = r.U32(32);
      out.fileSize = r.U64(40);
      out.fragmentFileSize = r.U64(48);
      out.fragmentSize = r.U64(56);
      out.creationTime = r.U64(64);
      out.modificationTime = r.U64(72);
      const DWORD name = r.U32(80);
      // The ull constant widens the sum, so a huge name length cannot wrap round to a matching
      // total. A name of 10 characters is 20 bytes and needs a record of 104.
      return r.Length() == 84ull + name && r.Name(84, name, out.path);
    }
    case K::Rename: {
      // 54 is the 52-byte fixed part and the 2-byte terminator between the names. With a = 8 and b
      // = 10 the record is 72 bytes: first name at 52, terminator at 60, second name at 62 to 71.
      if (!r.Has(0, 54)) return false;
      out.kernelInterface = r.U32(24);
      out.oldGeneration = r.U32(28);
      out.oldVersion = r.U32(32);
      out.newGeneration = r.U32(36);
      out.newVersion = r.U32(40);
      const DWORD a = r.U32(44), b = r.U32(48);
      return r.Length() == 54ull + a + b && r.Name(52, a, out.path) && r.Terminator(52ull + a) &&
             r.Name(54ull + a, b, out.newPath);
    }
    case K::Delete: {
      if (!r.Has(0, 40)) return false;
      out.kernelInterface = r.U32(24);
      out.generation = r.U32(28);
      out.version = r.U32(32);
      const DWORD name = r.U32(36);
      return r.Length() == 40ull + name && r.Name(40, name, out.path);
    }
    case K::SecurityDescriptor: {
      if (!r.Has(0, 54) || !r.Flag(44) || !r.Zero(45, 3)) return false;
      out.kernelInterface = r.U32(24);
      out.generation = r.U32(28);
      out.version = r.U32(32);
      out.securityInformation = r.U32(36);
      const DWORD s = r.U32(40);
      out.directoryFlag = r.U8(44);
      const DWORD name = r.U32(48);
      // This test must come before the descriptor is located: it proves that 54 + name + s equals
      // a 32-bit length, so the 32-bit sum 54 + name below cannot wrap. With a name of 8 bytes and
      // s = 20 the record is 82 bytes and the descriptor starts at 62.
      if (r.Length() != 54ull + name + s || !r.Name(52, name, out.path) || !r.Terminator(52ull + name)) return false;
      const std::span<const BYTE> descriptor(r.At(54 + name), s);
      // The descriptor's own length may be less than s but not more. All s bytes are kept,
      // including those after its end.
      if (s == 0 || !kv::IsValidSecurityDescriptor(descriptor) || kv::GetSecurityDescriptorLength(descriptor) > s) return false;
      out.descriptor.assign(descriptor.begin(), descriptor.end());
      return true;
    }
    case K::CreateDirectory: {
      if (!r.Has(0, 44) || !r.Zero(28, 4)) return false;
      out.kernelInterface = r.U32(24);
      out.creationTime = r.U64(32);
      const DWORD name = r.U32(40);
      return r.Length() == 44ull + name && r.Name(44, name, out.path);
    }
    case K::RenameDirectory: {
      if (!r.Has(0, 38)) return false;
      out.kernelInterface = r.U32(24);
      const DWORD a = r.U32(28), b = r.U32(32);
      // The layout is that of Rename with a 36-byte fixed part: with a = 4 and b = 6 the record is
      // 48 bytes, the terminator stands at 40 and the second name at 42.
      return r.Length() == 38ull + a + b && r.Name(36, a, out.path) && r.Terminator(36ull + a) &&
             r.Name(38ull + a, b, out.newPath);
    }
    case K::DeleteDirectory: {
      if (!r.Has(0, 32)) return false;
      out.kernelInterface = r.U32(24);
      const DWORD name = r.U32(28);
      return r.Length() == 32ull + name && r.Name(32, name, out.path);
    }
    default:
      return false;
  }
}

// A reply or notification message: tag, status, data length, the data, eight zero bytes.
std::vector<BYTE> Message(ULONGLONG tag, LONG status, const BYTE* data, DWORD length) {
  // The buffer starts as zeros, which already makes the eight closing bytes. A 56-byte
  // notification record becomes a message of 80 bytes.
  std::vector<BYTE> m(24 + length, 0);
  kv::PutU64(m.data(), tag);
  kv::PutU32(m.data() + 8, DWORD(status));
  kv::PutU32(m.data() + 12, length);
  // An empty vector may give a null data pointer, which memcpy must not be handed even for no
  // bytes.
  if (length) std::memcpy(m.data() + 16, data, length);
  return m;
}

}  // namespace

// Shared by the service's list, the connection's thread and senders that have picked it as a
// target, so the pipe outlives a Push that is under way when the connection ends. The write mutex
// is taken with m_lock released, so a slow send does not hold up the other connections.
struct CHostService::Connection {
  kv::CPipe pipe;
  bool administrator = false;
  std::mutex write;         // one message at a time: replies and notifications
  std::set<ULONGLONG> ids;  // under the service's lock
  // Advised sources by cookie, and the volumes this connection's mirrors attached to (a count
  // each); under the service's lock.
  std::map<DWORD, std::pair<kvcom::EventKind, std::u16string>> advised;
  // Not set back by Unadvise: after cookies 1 and 2, taking back 1 makes the next advice 3, so an
  // old cookie does not come to mean a new source.
  DWORD nextCookie = 1;
  std::map<ULONGLONG, unsigned> mirrors;
  std::thread thread;
  // Set under m_lock as the last step of RunConnection. From then on Fire and Tell pass the
  // connection over, and Serve may join its thread.
  std::atomic<bool> ended{false};
};

// The event is manual-reset and starts unset. Once set it stays set, so it releases the accept,
// the watcher and the connection threads alike; an auto-reset event would wake just one of them.
CHostService::CHostService(CArchiveHost& host)
    : m_host(host), m_state(host.GetDataDirectory()), m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// No thread is waited for here. Serve joins them all before it returns, so the service must not be
// destroyed while Serve runs.
CHostService::~CHostService() {
  m_server.Close();
  CloseHandle(m_stopEvent);
}

CStatus CHostService::Open() {
  const DWORD rc = m_server.Listen(u"\\\\.\\pipe\\Korvane.KVService", 128);
  m_path = m_server.SocketPath();
  if (rc != ERROR_SUCCESS) {
    CStatus s = CErrorNumber::OsError(__FILE__, __LINE__, rc);
    // The insert adds the server's own text on why listening failed to the plain system error.
    if (s.GetError()) s.GetError()->AddInsert(CString::FromUtf8(m_server.LastErrorText()));
    return s;
  }
  return {};
}

void CHostService::Stop() {
  // The flag goes first, so that a Serve loop busy with a new connection also sees it at its next
  // test. Stop does not wait for anything; the joins are in Serve. The event is not reset, so a
  // stopped service cannot serve again.
  m_stopping = true;
  SetEvent(m_stopEvent);
}

CStatus CHostService::Serve() {
  CStatus result;
  // Where each catalogue written elsewhere stands when the host opens: news begins there.
  TellOtherWritersCommits();
  // Started after the first look is complete, so that the watcher finds the starting marks in
  // m_told. From here on, only this thread makes the looks.
  std::thread watcher(&CHostService::WatchOtherWriters, this);
  while (!m_stopping) {
    auto connection = std::make_shared<Connection>();
    const DWORD rc = m_server.Accept(connection->pipe, m_stopEvent);
    // An aborted accept means that Stop was called, which is a normal end: the result stays a
    // success. Another error ends the service too, but is returned.
    if (rc == ERROR_OPERATION_ABORTED) break;
    if (rc != ERROR_SUCCESS) {
      result = CErrorNumber::OsError(__FILE__, __LINE__, rc);
      break;
    }
    // Settled once, before the connection's thread starts, so that Answer can read it without a
    // lock.
    connection->administrator = connection->pipe.PeerIsAdministrator();
    std::vector<std::shared_ptr<Connection>> ended;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto it = m_connections.begin(); it != m_connections.end();) {
        // Ended connections are gathered here, at the next accept; until then their thread and
        // pipe are kept.
        if ((*it)->ended) {
          ended.push_back(*it);
          it = m_connections.erase(it);
        } else {
          ++it;
        }
      }
      // Listed before its thread runs, so that a client which subscribes in its first request is
      // already found by Tell and Fire.
      m_connections.push_back(connection);
      connection->thread = std::thread(&CHostService::RunConnection, this, connection);
    }
    // Joined with m_lock released, so that the other connections do not wait for it.
    for (auto& c : ended) c->thread.join();
  }
  // No one may connect any more to a host that will not answer.
  m_server.Close();
  // The loop may have ended through an accept error, without Stop. The watcher and the connection
  // threads wait on this event, and without it the joins below would not return.
  SetEvent(m_stopEvent);
  watcher.join();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The list is taken out so that the joins run without m_lock: each connection thread needs
    // that lock for its last steps, and joining under it would deadlock.
    all.swap(m_connections);
  }
  for (auto& c : all) c->thread.join();
  return result;
}

void CHostService::RunConnection(std::shared_ptr<Connection> connection) {
  std::vector<BYTE> message;
  // A request longer than the pipe layer takes comes cut, and is refused by its lengths.
  for (;;) {
    const DWORD rc = connection->pipe.ReadMessage(message, m_stopEvent);
    // A closed pipe, the stop event or a read error ends the connection. A malformed request does
    // not: Answer replies to it and the loop reads on.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    Answer(*connection, message.data(), message.size());
  }
  std::lock_guard<std::mutex> lock(m_lock);
  connection->ids.clear();
  connection->advised.clear();
  // The service-wide state was attached once per request, so it is detached as many times as this
  // connection still counts.
  for (const auto& [identifier, count] : connection->mirrors)
    for (unsigned i = 0; i < count; ++i) m_state.Detach(identifier);
  connection->mirrors.clear();
  connection->ended = true;
}

void CHostService::Answer(Connection& c, const BYTE* message, std::size_t size) {
  if (size < 16) return;  // not even a tag to answer to
  const ULONGLONG tag = GetU64(message + 8);
  LONG status;
  std::vector<BYTE> data;
  // Read only when the header is there. For a shorter message the size test below fails first, and
  // the client still gets a refusal under its tag.
  const DWORD inputLength = size >= kRequestHeader ? GetU32(message + 28) : 0;
  if (size < kRequestHeader + kRequestTrailer || GetU32(message) != size ||
      std::uint64_t(inputLength) + kRequestHeader + kRequestTrailer != size) {
    status = kInvalidParameter;
  } else {
    const DWORD code = GetU32(message + 24);
    const BYTE* input = message + kRequestHeader;
    // The bit is tested before the code is looked up, so an unknown code that carries it is
    // answered to others with access denied. The mirror codes (602384 is 0x93110) lack the bit,
    // which is why their branch tests for an administrator itself.
    if ((code & kAdministratorsOnly) && !c.administrator)
      status = kAccessDenied;
    else if (code == kCatalogueRequest)
      status = Catalogue(input, inputLength);
    else if (code == kSubscribe)
      status = Subscribe(c, input, inputLength);
    else if (code == kvcom::KV_COM_QUERY || code == kvcom::KV_COM_CONTROL)
      status = ComCall(c, code, input, inputLength, data);
    else if (code == KV_REQUEST_MIRROR_ATTACH || code == KV_REQUEST_MIRROR_DETACH)
      status = c.administrator ? Mirror(c, code == KV_REQUEST_MIRROR_ATTACH, input, inputLength) : kAccessDenied;
    else if (code == kCatalogueFile)
      status = CatalogueFile(input, inputLength, data);
    else if (code == KV_REQUEST_FORGET_VOLUME)
      status = Forget(input, inputLength);
    else
      status = kInvalidParameter;
  }
  const std::vector<BYTE> reply = Message(tag, status, data.data(), DWORD(data.size()));
  // The connection's own thread writes replies while other threads push notifications; the lock
  // keeps their bytes from mixing.
  std::lock_guard<std::mutex> lock(c.write);
  c.pipe.WriteMessage(reply.data(), reply.size(), m_stopEvent);
}

LONG CHostService::Catalogue(const BYTE* data, DWORD length) {
  ULONGLONG identifier = 0;
  ArchiveHostCatalogueRecord record;
  // Decoding needs nothing from the host, so a malformed record is refused without taking the host
  // lock.
  if (!DecodeCatalogueRecord(CRecordReader(data, length), identifier, record)) return kInvalidParameter;
  ULONGLONG block = 0;
  CStatus s;
  {
    std::lock_guard<std::mutex> lock(m_hostLock);
    s = m_host.AppendCatalogueRecord(identifier, record, block);
  }
  if (s.Failed()) {
    std::cerr << "kvhost: catalogue request for volume " << identifier << " failed: " << s.GetErrorCode() << "\n";
    if (s.GetErrorCode() == kvhostcode::NoSuchVolume) return kNotFound;
    // A failure that carries no code must not go out as 0, which the client would read as success.
    return s.GetErrorCode() ? LONG(s.GetErrorCode()) : kUnsuccessful;
  }
  // Sent after the host lock is released, so that sending to subscribers does not hold up other
  // requests. The block is the one the append has just given.
  Notify(identifier, block, record.kind);
  return 0;
}

// Two layers of failure are kept apart: a request that cannot be parsed is refused by the returned
// status, while a call that was understood but failed returns status 0 with its HRESULT in the
// reply data.
LONG CHostService::ComCall(Connection& c, DWORD code, const BYTE* input, DWORD length, std::vector<BYTE>& result) {
  kvcom::CWireReader in(input, length);
  const DWORD op = in.U32();
  // Advice is the connection's: the host answers it here, not in the host's COM answers.
  if (code == kvcom::KV_COM_QUERY && (op == DWORD(kvcom::Operation::Advise) || op == DWORD(kvcom::Operation::Unadvise))) {
    kvcom::CWireWriter out;
    HRESULT hr = S_OK;
    std::lock_guard<std::mutex> lock(m_lock);
    if (op == DWORD(kvcom::Operation::Advise)) {
      const DWORD kind = in.U32();
      std::u16string key = in.Text();
      if (!in.Done()) return kInvalidParameter;
      if (kind < DWORD(kvcom::EventKind::System) || kind > DWORD(kvcom::EventKind::Fragment)) {
        hr = E_INVALIDARG;
      } else {
        // Sets are named without regard to case: their key is the upper-case id.
        if (kvcom::EventKind(kind) == kvcom::EventKind::VolumeSet)
          for (char16_t& ch : key)
            if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - u'a' + u'A');
        const DWORD cookie = c.nextCookie++;
        // The key is stored in the form Fire compares, which is exact. An event for a set
        // therefore matches only when its key is upper-case too.
        c.advised[cookie] = {kvcom::EventKind(kind), key};
        out.U32(cookie);
      }
    } else {
      const DWORD cookie = in.U32();
      if (!in.Done()) return kInvalidParameter;
      // Only this connection's own map is searched, so a cookie given to another connection is
      // answered as not connected.
      if (!c.advised.erase(cookie)) hr = CONNECT_E_NOCONNECTION;
    }
    kvcom::CWireWriter reply;
    reply.U32(DWORD(hr));
    // The cookie follows the HRESULT only on success. A failed Advise, and Unadvise in either
    // case, gives the HRESULT alone.
    if (hr == S_OK) reply.Data().insert(reply.Data().end(), out.Data().begin(), out.Data().end());
    result.swap(reply.Data());
    return 0;
  }
  LONG status;
  // Events are collected while the host is locked and fired after it is released, so that sending
  // does not keep the host busy.
  std::vector<HostComEvent> events;
  {
    std::lock_guard<std::mutex> lock(m_hostLock);
    status = AnswerComCall(m_host, m_state, code, input, length, result, &events);
  }
  // A reply the socket cannot carry would leave the caller waiting: it gets a status instead.
  if (result.size() + 24 > kv::CPipe::kMaxMessage) {
    // The 24 is what Message adds: 16 bytes in front and 8 behind. Only the reply is replaced; the
    // call has been carried out, so its events still fire.
    result.clear();
    status = kBufferTooSmall;
  }
  Fire(events);
  return status;
}

LONG CHostService::Mirror(Connection& c, bool attach, const BYTE* input, DWORD length) {
  if (length != 8) return kInvalidParameter;
  const ULONGLONG identifier = GetU64(input);
  {
    // The host lock is released before m_lock is taken, so the two are not held together here. The
    // volume must exist for a detach as well as for an attach.
    std::lock_guard<std::mutex> lock(m_hostLock);
    std::string name;
    CStatus s = m_host.FindVolume(identifier, name);
    if (s.Failed()) return kNotFound;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (attach) {
    // The connection's count and the service-wide one move together; RunConnection gives back what
    // is left when the client goes away without detaching.
    ++c.mirrors[identifier];
    m_state.Attach(identifier);
    return 0;
  }
  auto it = c.mirrors.find(identifier);
  // A connection can detach only what it attached itself. After two attaches and one detach the
  // count is 1 and the entry stays; the second detach removes it.
  if (it == c.mirrors.end()) return kNotFound;
  if (--it->second == 0) c.mirrors.erase(it);
  m_state.Detach(identifier);
  return 0;
}

LONG CHostService::CatalogueFile(const BYTE* input, DWORD length, std::vector<BYTE>& result) {
  if (length != 8) return kInvalidParameter;
  ArchiveHostCatalogueState state;
  CStatus s;
  {
    std::lock_guard<std::mutex> lock(m_hostLock);
    s = m_host.CatalogueState(GetU64(input), state);
  }
  if (s.GetErrorCode() == kvhostcode::NoSuchVolume) return kNotFound;
  if (s.Failed()) return s.GetErrorCode() ? LONG(s.GetErrorCode()) : kUnsuccessful;
  const CString path = CString::FromUtf8(state.file);
  // Two bytes for each UTF-16 unit: a path of 30 units gives 60 bytes, and the reply's data length
  // alone marks its end.
  result.resize(std::size_t(path.GetLength()) * 2);
  for (int i = 0; i < path.GetLength(); ++i) kv::PutU16(result.data() + 2 * i, std::uint16_t(path[i]));
  return 0;
}

void CHostService::Fire(const std::vector<HostComEvent>& events) {
  for (const HostComEvent& e : events) {
    // Targets are picked under m_lock and sent to after it is released; the shared pointers keep
    // them alive meanwhile. A connection that advised the same source twice is listed twice and
    // gets one message per cookie.
    std::vector<std::pair<std::shared_ptr<Connection>, DWORD>> targets;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto& c : m_connections) {
        if (c->ended) continue;
        for (const auto& [cookie, source] : c->advised)
          if (source.first == e.kind && source.second == e.key) targets.emplace_back(c, cookie);
      }
    }
    for (auto& [c, cookie] : targets) {
      kvcom::CWireWriter data;
      data.U32(cookie).U32(DWORD(e.id)).U32(DWORD(e.kind));
      Push(*c, Message(kvcom::KV_COM_EVENT_TAG, 0, data.Data().data(), DWORD(data.Data().size())));
    }
  }
}

void CHostService::Push(Connection& c, const std::vector<BYTE>& message) {
  std::lock_guard<std::mutex> lock(c.write);
  ssize_t sent;
  // MSG_DONTWAIT makes a full queue fail at once instead of blocking the sender, and MSG_NOSIGNAL
  // keeps a client that has gone from raising SIGPIPE, which by default ends the process. An
  // interrupted send is simply tried again.
  do sent = ::send(c.pipe.Descriptor(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  // The socket is shut down but not closed, as the connection's thread still uses the descriptor.
  // That thread's read then ends, and it does the cleanup in RunConnection.
  if (sent != ssize_t(message.size())) ::shutdown(c.pipe.Descriptor(), SHUT_RDWR);
}

LONG CHostService::Subscribe(Connection& c, const BYTE* block, DWORD length) {
  // The count stands at 8, zeros at 12, and the ids from 16, so 3 ids need exactly 40 bytes. The
  // product is made in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32.
  if (length < 16 || GetU32(block + 12) != 0 || std::uint64_t(GetU32(block + 8)) * 8 + 16 != length)
    return kInvalidParameter;
  std::set<ULONGLONG> ids;
  for (DWORD i = 0; i < GetU32(block + 8); ++i) ids.insert(GetU64(block + 16 + 8 * i));
  std::lock_guard<std::mutex> lock(m_lock);
  // The new set replaces the old one in a single step, so Tell never sees a half-built list. A
  // count of 0 ends all subscriptions, and repeated ids count once.
  c.ids.swap(ids);
  return 0;
}

LONG CHostService::Forget(const BYTE* input, DWORD length) {
  if (length != 8) return kInvalidParameter;
  const ULONGLONG identifier = GetU64(input);
  std::vector<HostComEvent> events;
  LONG status;
  {
    std::lock_guard<std::mutex> lock(m_hostLock);
    status = ForgetHostVolume(m_host, identifier, events);
  }
  // A refused request tells no one; the notices below go out only once the host has forgotten the
  // volume.
  if (status != 0) return status;
  NotifyGone(identifier);
  Fire(events);
  return 0;
}

void CHostService::WatchOtherWriters() {
  while (WaitForSingleObject(m_stopEvent, kWatchMilliseconds) == WAIT_TIMEOUT) TellOtherWritersCommits();
}

void CHostService::TellOtherWritersCommits() {
  std::vector<std::pair<ULONGLONG, std::vector<ArchiveHostAppend>>> due;
  {
    std::lock_guard<std::mutex> lock(m_hostLock);
    std::vector<ArchiveHostVolume> volumes;
    // When the list cannot be read, m_told stays as it was, and the next look goes on from the
    // same marks.
    if (m_host.ListVolumeSummaries(volumes).Failed()) return;
    std::map<ULONGLONG, ULONGLONG> told;
    for (const ArchiveHostVolume& v : volumes) {
      if (!v.writtenElsewhere) continue;
      auto known = m_told.find(v.identifier);
      if (known == m_told.end()) {
        // What the writer committed before the host looked is no news.
        ArchiveHostCatalogueState state;
        // If the state cannot be read, no mark is kept and the next look treats the volume as new
        // again. An empty catalogue starts at 0.
        if (m_host.CatalogueState(v.identifier, state).Succeeded()) told[v.identifier] = state.any ? state.last : 0;
        continue;
      }
      // The old mark is carried over before the read, so that a failed read loses nothing: the
      // next look asks again from the same block.
      told[v.identifier] = known->second;
      std::vector<ArchiveHostAppend> appends;
      if (m_host.CatalogueAppends(v.identifier, known->second, appends).Failed() || appends.empty()) continue;
      // With a mark of 40 and new records at 41 and 43, the mark becomes 43 and two notifications
      // fall due. This takes the last entry to be the highest block.
      told[v.identifier] = appends.back().block;
      due.emplace_back(v.identifier, std::move(appends));
    }
    // The rebuilt map replaces the old one, which drops the marks of volumes that are no longer
    // listed or no longer written elsewhere.
    m_told.swap(told);
  }
  // Sent with the host lock released, in the order the appends were returned.
  for (const auto& [identifier, appends] : due)
    for (const ArchiveHostAppend& a : appends) Notify(identifier, a.block, a.kind);
}

void CHostService::NotifyGone(ULONGLONG identifier) {
  BYTE record[kVolumeNotificationSize] = {};
  kv::PutU32(record, kVolumeNotificationSize);
  kv::PutU32(record + 4, kVolumeNotification);
  kv::PutU64(record + 8, identifier);
  kv::PutU32(record + 16, kVolumeGone);
  Tell(identifier, record, sizeof record);
}

void CHostService::Notify(ULONGLONG identifier, ULONGLONG block, DWORD type) {
  BYTE record[kCatalogueNotificationSize] = {};
  kv::PutU32(record, kCatalogueNotificationSize);
  kv::PutU32(record + 4, kCatalogueNotification);
  kv::PutU64(record + 8, identifier);
  kv::PutU64(record + 16, block);
  kv::PutU32(record + 24, type);
  Tell(identifier, record, sizeof record);
}

void CHostService::Tell(ULONGLONG identifier, const BYTE* record, DWORD size) {
  // Built once for all subscribers. The tag 0 marks a catalogue or volume notification; source
  // events go out under KV_COM_EVENT_TAG instead.
  const std::vector<BYTE> message = Message(0, 0, record, size);
  std::vector<std::shared_ptr<Connection>> subscribers;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& c : m_connections)
      if (!c->ended && c->ids.count(identifier)) subscribers.push_back(c);
  }
  // Pushed after m_lock is released; a subscriber that cannot take the message is cut off by Push,
  // and the rest still get theirs.
  for (auto& c : subscribers) Push(*c, message);
}
