// The COM objects of a service process: each holds what identifies it (and what the archive
// service told when it was made) and asks the archive service, through a channel, for the rest.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ComWire.h"
#include "Win/Coding.h"
#include "Win/Pipe.h"
#include "Win/CString.h"
#include "Win/Sync.h"

namespace kvcom {
namespace {

// CTracked holds a shared pointer to the context while the context's table points back at
// CTracked, so one of the two has to be declared ahead of the other.
class CContext;

// What the object table of a context keeps of an object: its count, which a lookup raises only
// while it is above 0 (an object whose last reference is being released is not handed out again).
class CTracked {
 public:
  // A failed exchange, a spurious one included, loads the current count into c, so the loop tests
  // that fresh value. If the count goes from 1 to 0 between the load and the exchange, the
  // exchange fails, c becomes 0 and the caller gets false.
  bool TryAddRef() {
    long c = m_count.load();
    while (c > 0)
      if (m_count.compare_exchange_weak(c, c + 1)) return true;
    return false;
  }

 protected:
  virtual ~CTracked() = default;
  // Starts at 1: that first reference belongs to whoever made the object, so code that hands out a
  // new object must not call AddRef for it.
  std::atomic<long> m_count{1};
  // Keeps the context alive as long as a tabled object lives. It is null for objects made outside
  // Get, and Release then skips the table.
  std::shared_ptr<CContext> m_context;  // set for objects in the table
  std::u16string m_key;
  friend class CContext;
};

// Where the objects of one system live: the channel their calls take, the table that makes each
// archive object one proxy while it is held, and the events of the sinks advised on them.
class CEventHub;
class CContext : public std::enable_shared_from_this<CContext> {
 public:
  explicit CContext(std::shared_ptr<CComChannel> channel) : m_channel(std::move(channel)) {}
  ~CContext();
  CComChannel& Channel() { return *m_channel; }
  bool CarriesEvents() const { return m_channel->CarriesEvents(); }
  CEventHub& Hub();

  // The object of key, or a new one that make gives; with one reference for the caller.
  template <class T, class Make>
  T* Get(const std::u16string& key, Make make) {
    // Held from the lookup to the insertion, so two threads asking for the same key cannot both
    // make a proxy. The lock is not recursive: make runs under it and must not come back to Get or
    // Forget.
    std::lock_guard<std::mutex> lock(m_tableLock);
    auto it = m_table.find(key);
    if (it != m_table.end()) {
      // The cast is unchecked and relies on the key: its first letter is different for each proxy
      // type, so an entry found under a key was stored as the same T.
      T* found = static_cast<T*>(it->second);
      if (found->TryAddRef()) return found;
    }
    // Reached also when the entry found is an object whose count is already 0. The new proxy then
    // takes over the key, and the old one is left to finish its own release.
    T* made = make();
    made->m_context = shared_from_this();
    made->m_key = key;
    m_table[key] = made;
    return made;
  }
  // The pointer is compared as well as the key because Get may already have put a newer proxy
  // under this key. Without the check, the dying object would remove its successor, and the next
  // lookup would make a second proxy.
  void Forget(const std::u16string& key, CTracked* object) {
    std::lock_guard<std::mutex> lock(m_tableLock);
    auto it = m_table.find(key);
    if (it != m_table.end() && it->second == object) m_table.erase(it);
  }

  ISystem* System();
  IVolume* Volume(const VolumeData& data);
  IVolumeSet* VolumeSet(const std::u16string& id);
  ICartridge* Cartridge(const CartridgeData& data);
  IDevice* Device(const DeviceData& data);

 private:
  std::shared_ptr<CComChannel> m_channel;
  std::mutex m_tableLock;
  // The pointers count no reference. An entry stays valid because Release calls Forget, which
  // needs m_tableLock, before it deletes the object.
  std::map<std::u16string, CTracked*> m_table;
  std::mutex m_hubLock;
  std::unique_ptr<CEventHub> m_hub;
};

// Counting and the identities every object answers: IUnknown, IDispatch and its own.
template <class Interface>
class CObject : public Interface, public CTracked {
 public:
  explicit CObject(const IID* own) : m_own(own) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    // IDispatch and IUnknown are both answered with the Interface pointer, so a client that
    // compares IUnknown pointers sees one identity whichever interface it asked through.
    if (iid == IID_IUnknown || iid == IID_IDispatch || (m_own && iid == *m_own)) {
      *object = static_cast<Interface*>(this);
    } else if (!(*object = Other(iid))) {
      return E_NOINTERFACE;
    }
    // A tear-off comes with its own reference.
    if (*object == static_cast<Interface*>(this) || !m_tearOff) AddRef();
    // Cleared for the next query on this thread; left set, it would make that query hand out a
    // second interface without counting a reference for it.
    m_tearOff = false;
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++m_count); }
  ULONG Release() override {
    // The decremented value is kept in a local because the object, with its counter, may be gone
    // by the time the value is returned.
    const long left = --m_count;
    if (left == 0) {
      // The entry leaves the table before the memory is freed. Get reads the count under the table
      // lock, so until Forget has had that lock the object it looks at still exists. Deleting
      // first would leave Get a dangling pointer.
      if (m_context) m_context->Forget(m_key, this);
      delete this;
    }
    return ULONG(left);
  }

 protected:
  // A second interface of the object; null for none. One that sets m_tearOff made a new object
  // with its reference already counted.
  virtual void* Other(REFIID) { return nullptr; }
  // Carries a note from Other back to the QueryInterface that called it. It is per thread because
  // several threads may query the same object at once.
  thread_local static inline bool m_tearOff = false;

 private:
  const IID* m_own;
};

// The text leaves as a new BSTR that the caller frees. Empty text gives an empty string and not a
// null one, so a null result here stands for lack of memory.
HRESULT TextOut(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The length comes from the BSTR itself, so text with embedded zeros arrives whole. A null BSTR is
// read as empty text.
std::u16string TextIn(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// Changes the 26 ASCII letters and leaves other characters as they are. Volume set identifiers
// pass through here to become keys, so "ab1" and "AB1" lead to the same proxy.
std::u16string Upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return text;
}

// The digits are ASCII, so widening char by char gives valid UTF-16. The result has no padding: 7
// becomes "7".
std::u16string Decimal(ULONGLONG v) {
  const std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

constexpr HRESULT kBadReply = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// One call and its result; a result that does not read as the operation's is the archive
// service's fault, not the caller's.
HRESULT Ask(CComChannel& channel, CWireWriter& input, std::vector<BYTE>& result) {
  // The operation is read back from the first four bytes of the input, so every request has to
  // begin with its operation as a U32. That value decides whether the call goes out as a control
  // or as a query.
  const Operation op = Operation(kv::GetU32(input.Data().data()));
  return channel.Call(IsControl(op) ? KV_COM_CONTROL : KV_COM_QUERY, input.Data(), result);
}

// A call whose result is read by read; kBadReply when it does not read whole.
template <class Read>
HRESULT AskAndRead(CComChannel& channel, CWireWriter& input, Read read) {
  std::vector<BYTE> result;
  const HRESULT hr = Ask(channel, input, result);
  // Compares with S_OK and not with FAILED: a success code such as S_FALSE also goes back to the
  // caller as it is, without read being run. Callers therefore use what read filled in only after
  // S_OK.
  if (hr != S_OK) return hr;
  CWireReader r(result.data(), result.size());
  const HRESULT made = read(r);
  // A failure reported by read comes before the check for a whole result, so a reader that wants a
  // malformed result reported as kBadReply returns S_OK and leaves the verdict to Done.
  if (FAILED(made)) return made;
  return r.Done() ? S_OK : kBadReply;
}

// A list of objects as a SAFEARRAY of VT_DISPATCH; the references go into the array.
HRESULT ArrayOf(std::vector<IDispatch*> objects, SAFEARRAY** out) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_DISPATCH, 0, ULONG(objects.size()));
  HRESULT hr = array ? S_OK : E_OUTOFMEMORY;
  for (LONG i = 0; i < LONG(objects.size()); ++i) {
    // SafeArrayPutElement adds a reference of its own for a VT_DISPATCH element. The reference
    // that came in with the vector is therefore released whether or not the element was stored.
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(array, &i, objects[std::size_t(i)]);
    // The loop keeps running after a failure so that the remaining objects are released too;
    // leaving early would leak them.
    objects[std::size_t(i)]->Release();
  }
  if (FAILED(hr)) {
    // Destroying the array also releases the elements already put into it.
    if (array) SafeArrayDestroy(array);
    return hr;
  }
  *out = array;
  return S_OK;
}

HRESULT Flag(VARIANT_BOOL* out, bool value) {
  if (!out) return E_POINTER;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// ---- events ------------------------------------------------------------------------------------

// The sinks advised on the objects of a context, and the connection of the archive service's
// socket that carries their events. A reader thread keeps the connection: it connects, advises
// every sink (again after the archive service restarted), and queues each event; a dispatcher
// thread calls the sinks one event at a time in the order they came, so that a sink may call the
// objects (and advise further sinks) from its Invoke.
class CEventHub {
 public:
  CEventHub();
  ~CEventHub();
  // Keeps sink and source (the event's argument) until Unadvise. Waits until the archive service
  // took the advice: the transport's failure when it could not be reached.
  HRESULT Advise(EventKind kind, const std::u16string& key, IDispatchEvents* sink, IDispatch* source, REFIID iid,
                 DWORD* cookie);
  HRESULT Unadvise(DWORD cookie);

 private:
  struct Registration {
    EventKind kind;
    // Together with kind, names the object at the archive service; both go into the Advise request
    // and are kept so that the request can be repeated on a new connection.
    std::u16string key;
    IDispatchEvents* sink;
    IDispatch* source;
    IID iid;
    // The cookie the archive service gave for this advice. It holds for one connection and goes
    // back to 0 on a new one, while the client's own cookie, the map key, stays the same.
    DWORD server = 0;
    bool advised = false;
    // While set, Unadvise does not find the registration, and a failed connection attempt is
    // reported to the waiting Advise. Once cleared, the same failure leaves the registration in
    // place for the next connection.
    bool first = true;  // its Advise still waits
    HRESULT failure = S_OK;
  };
  struct Event {
    DWORD cookie;
    DISPID id;
  };
  // Everything the two threads and the callers share. Each thread function takes its own shared
  // pointer to it, so a thread that was detached can still read it after the hub is gone.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<DWORD, Registration> registrations;  // by client cookie
    std::vector<DWORD> dropped;                     // server cookies to take back
    std::deque<Event> events;
    DWORD nextCookie = 1;
    // A manual-reset event that the reader resets itself. Callers change the state first and
    // signal afterwards; the reader resets first and looks at the state afterwards. A signal that
    // falls in between stays set, so no change is slept through.
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    ~State() { CloseHandle(wake); }
  };
  static void Read(std::shared_ptr<State> state);
  static void Dispatch(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state = std::make_shared<State>();
  std::thread m_reader, m_dispatcher;
};

// Request and reply records as the services' client sends and reads them.
constexpr DWORD kRequestHeader = 36, kRequestTrailer = 140, kReplyHeader = 16, kReplyTrailer = 8;
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\Korvane.KVService";
constexpr LONG kStatusAccessDenied = LONG(0xC0000022u), kStatusInvalidParameter = LONG(0xC000000Du);

// Negative values are NTSTATUS errors and get the bit that marks them as such in an HRESULT:
// 0xC0000034 becomes 0xD0000034. Positive values are treated as Win32 error codes: 5 becomes
// 0x80070005. The two statuses tested first get the COM codes a client would expect.
HRESULT FromStatus(LONG status) {
  if (status == kStatusAccessDenied) return E_ACCESSDENIED;
  if (status == kStatusInvalidParameter) return E_INVALIDARG;
  return status < 0 ? HRESULT(DWORD(status) | 0x10000000u) : HRESULT_FROM_WIN32(DWORD(status));
}

std::vector<BYTE> RequestMessage(ULONGLONG tag, DWORD code, const std::vector<BYTE>& input) {
  // Filled with zeros, so header fields not set below and the whole trailer go out as zero.
  std::vector<BYTE> message(kRequestHeader + input.size() + kRequestTrailer, 0);
  // The header offsets are fixed by the wire: total size at 0, tag at 8, code at 24, input length
  // at 28, largest message size at 32. The input follows at 36.
  kv::PutU32(message.data(), DWORD(message.size()));
  kv::PutU32(message.data() + 4, 20);
  kv::PutU64(message.data() + 8, tag);
  kv::PutU32(message.data() + 24, code);
  kv::PutU32(message.data() + 28, DWORD(input.size()));
  kv::PutU32(message.data() + 32, DWORD(kv::CPipe::kMaxMessage));
  if (!input.empty()) std::memcpy(message.data() + kRequestHeader, input.data(), input.size());
  return message;
}

CEventHub::CEventHub() {
  m_reader = std::thread(&CEventHub::Read, m_state);
  m_dispatcher = std::thread(&CEventHub::Dispatch, m_state);
}

CEventHub::~CEventHub() {
  m_state->stop = true;
  SetEvent(m_state->wake);
  m_state->changed.notify_all();
  // The last object may go on the dispatcher thread itself (a sink released in its Invoke): that
  // thread ends on its own, holding what it reads.
  for (std::thread* t : {&m_reader, &m_dispatcher}) {
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  std::vector<IUnknown*> left;
  {
    // The pointers are moved out under the lock and released after it. A final Release runs the
    // client's code, which must not meet a lock held by this thread.
    std::lock_guard<std::mutex> lock(m_state->lock);
    for (auto& [cookie, r] : m_state->registrations) {
      left.push_back(r.sink);
      left.push_back(r.source);
    }
    m_state->registrations.clear();
  }
  for (IUnknown* u : left) u->Release();
}

HRESULT CEventHub::Advise(EventKind kind, const std::u16string& key, IDispatchEvents* sink, IDispatch* source,
                          REFIID iid, DWORD* cookie) {
  State& st = *m_state;
  // These two references belong to the registration. Unadvise, the destructor or the failure path
  // below gives them back. The one on the source also holds the source's context, so events keep
  // coming after the client has released the object itself.
  sink->AddRef();
  source->AddRef();
  DWORD mine;
  {
    std::lock_guard<std::mutex> lock(st.lock);
    mine = st.nextCookie++;
    // On overflow the counter goes from 0xFFFFFFFF to 1, because 0 is what the connection point
    // stores in the caller's cookie when there is no advice.
    if (st.nextCookie == 0) st.nextCookie = 1;
    st.registrations[mine] = Registration{kind, key, sink, source, iid};
  }
  // Wakes the reader, which may be blocked reading the pipe or pausing between connection
  // attempts. Without this the request would wait until the next message came.
  SetEvent(st.wake);
  HRESULT hr;
  {
    std::unique_lock<std::mutex> lock(st.lock);
    // The entry is still there after each wake, since Unadvise turns away a registration whose
    // first flag is set. If a new connection clears advised before this thread gets to look, the
    // wait goes on until the repeated request is answered.
    st.changed.wait(lock, [&] {
      const Registration& r = st.registrations[mine];
      return st.stop || r.advised || r.failure != S_OK;
    });
    Registration& r = st.registrations[mine];
    hr = r.advised ? S_OK : r.failure != S_OK ? r.failure : HRESULT(0x80004004u);  // E_ABORT: stopping
    // Cleared under the same lock that read the outcome, so from here on a lost connection is no
    // longer reported through failure but waited out.
    r.first = false;
    if (hr != S_OK) st.registrations.erase(mine);
  }
  if (hr != S_OK) {
    sink->Release();
    source->Release();
    return hr;
  }
  *cookie = mine;
  return S_OK;
}

HRESULT CEventHub::Unadvise(DWORD cookie) {
  State& st = *m_state;
  IUnknown *sink, *source;
  {
    std::lock_guard<std::mutex> lock(st.lock);
    auto it = st.registrations.find(cookie);
    // An advice that is still being set up counts as unknown: its cookie has not been returned to
    // a caller yet.
    if (it == st.registrations.end() || it->second.first) return CONNECT_E_NOCONNECTION;
    // Without an advice on the current connection there is no server cookie to send back, and
    // erasing the registration is enough.
    if (it->second.advised) st.dropped.push_back(it->second.server);
    sink = it->second.sink;
    source = it->second.source;
    st.registrations.erase(it);
  }
  SetEvent(st.wake);
  // Released after the lock is gone, since the sink's Release is client code and may call into the
  // hub again.
  sink->Release();
  source->Release();
  return S_OK;
}

// One round connects if needed, sends what is due, then waits for one message or for wake. The
// pipe, the tags and the asked map belong to this thread alone and need no lock; whatever sits in
// State is touched under its lock.
void CEventHub::Read(std::shared_ptr<State> state) {
  State& st = *state;
  kv::CPipe pipe;
  ULONGLONG tag = 0;
  std::map<ULONGLONG, DWORD> asked;  // advice requests sent: tag, client cookie
  std::vector<BYTE> message;
  while (!st.stop) {
    if (!pipe.IsOpen()) {
      const DWORD rc = pipe.Connect(kPipe, 1000);
      std::unique_lock<std::mutex> lock(st.lock);
      if (rc != ERROR_SUCCESS) {
        // An Advise that waits learns that the archive service is away; the sinks advised before
        // wait for it to come back.
        bool failed = false;
        // Touches just the registrations whose Advise has not returned. Setting failure on the
        // others would take them out of the requests sent after the next connection.
        for (auto& [cookie, r] : st.registrations)
          if (r.first && !r.advised) failed = true, r.failure = HRESULT_FROM_WIN32(ERROR_NOT_READY);
        if (failed) st.changed.notify_all();
        lock.unlock();
        // Pauses up to 200 ms before the next attempt; a new Advise or the stop signal cuts the
        // pause short.
        WaitForSingleObject(st.wake, 200);
        ResetEvent(st.wake);
        continue;
      }
      // A new connection knows no advice: every sink is advised again, nothing taken back.
      asked.clear();
      st.dropped.clear();
      for (auto& [cookie, r] : st.registrations) r.advised = false, r.server = 0;
    }
    // The messages are built under the lock and written after it is released, so a slow pipe does
    // not hold up Advise, Unadvise or the dispatcher.
    std::vector<std::vector<BYTE>> out;
    {
      std::lock_guard<std::mutex> lock(st.lock);
      for (auto& [cookie, r] : st.registrations) {
        // Passed over are registrations already advised, those with a failure and, through the
        // search below, those whose request is still unanswered. Without that search, each wake
        // would send the same request again under a new tag.
        if (r.advised || r.failure != S_OK) continue;
        bool pending = false;
        for (auto& [t, c] : asked) pending = pending || c == cookie;
        if (pending) continue;
        CWireWriter in;
        in.U32(DWORD(Operation::Advise)).U32(DWORD(r.kind)).Text(r.key);
        // Recorded before the write. If the write fails the pipe is closed, and the next
        // connection clears asked, so the request is made anew.
        asked[++tag] = cookie;
        out.push_back(RequestMessage(tag, KV_COM_QUERY, in.Data()));
      }
      for (DWORD server : st.dropped) {
        CWireWriter in;
        in.U32(DWORD(Operation::Unadvise)).U32(server);
        // Takes a tag of its own but is not entered in asked, so its reply cannot be mistaken for
        // the answer to an advice.
        out.push_back(RequestMessage(++tag, KV_COM_QUERY, in.Data()));
      }
      st.dropped.clear();
    }
    bool broken = false;
    for (const auto& m : out)
      if (pipe.WriteMessage(m.data(), m.size()) != ERROR_SUCCESS) broken = true;
    if (broken) {
      pipe.Close();
      continue;
    }
    const DWORD rc = pipe.ReadMessage(message, st.wake);
    // The read was ended through wake, not by a fault, so the connection is kept. After the reset,
    // the next round picks up new registrations, dropped cookies or the stop flag.
    if (rc == ERROR_OPERATION_ABORTED) {
      ResetEvent(st.wake);
      continue;
    }
    // The size is checked before any header field is read. A message that cannot be split properly
    // costs the connection, because nothing after it could be relied on to line up.
    if (rc != ERROR_SUCCESS || message.size() < kReplyHeader + kReplyTrailer) {
      pipe.Close();
      continue;
    }
    const ULONGLONG got = kv::GetU64(message.data());
    const DWORD length = kv::GetU32(message.data() + 12);
    // Added in 64 bits: a length of 0xFFFFFFFF plus 24 would wrap to 23 in 32 bits and could pass
    // for a small message.
    if (std::uint64_t(length) + kReplyHeader + kReplyTrailer != message.size()) {
      pipe.Close();
      continue;
    }
    // The reader is limited to the payload, so a check for a fully read result does not stumble
    // over the trailer.
    CWireReader r(message.data() + kReplyHeader, length);
    // Stays locked to the end of the round; each continue below releases it.
    std::lock_guard<std::mutex> lock(st.lock);
    // An event carries the server cookie and the DISPID. It is queued under the client cookie
    // instead, which stays valid if the connection is replaced before the dispatcher gets to it.
    if (got == KV_COM_EVENT_TAG) {
      const DWORD server = r.U32();
      const DISPID id = DISPID(r.U32());
      if (!r.Good()) continue;
      for (auto& [cookie, reg] : st.registrations)
        if (reg.advised && reg.server == server) st.events.push_back({cookie, id});
      st.changed.notify_all();
      continue;
    }
    auto it = asked.find(got);
    if (it == asked.end()) continue;  // an Unadvise answered
    const DWORD cookie = it->second;
    asked.erase(it);
    auto reg = st.registrations.find(cookie);
    // The sink was taken back while its request was under way, so there is nobody left to tell.
    if (reg == st.registrations.end()) continue;
    const LONG status = LONG(kv::GetU32(message.data() + 8));
    // A non-zero status means the request itself failed. With status 0, the payload starts with
    // the operation's HRESULT, followed by the server cookie.
    const HRESULT hr = status ? FromStatus(status) : HRESULT(r.U32());
    const DWORD server = r.U32();
    if (hr == S_OK && r.Done()) {
      reg->second.server = server;
      reg->second.advised = true;
    } else {
      // failure must not stay S_OK here, or the waiting Advise would not end. A success code other
      // than S_OK, or a payload that does not read whole, is therefore stored as kBadReply.
      reg->second.failure = FAILED(hr) ? hr : kBadReply;
    }
    st.changed.notify_all();
  }
}

void CEventHub::Dispatch(std::shared_ptr<State> state) {
  State& st = *state;
  for (;;) {
    IDispatchEvents* sink = nullptr;
    IDispatch* source = nullptr;
    IID iid{};
    DISPID id = 0;
    {
      std::unique_lock<std::mutex> lock(st.lock);
      st.changed.wait(lock, [&] { return st.stop || !st.events.empty(); });
      // Stop is looked at before the queue, so events still waiting when the hub ends are dropped.
      if (st.stop) return;
      const Event e = st.events.front();
      st.events.pop_front();
      // The registration is looked up at delivery and not at arrival, so events queued before an
      // Unadvise do not reach the sink after its registration is gone.
      auto it = st.registrations.find(e.cookie);
      if (it == st.registrations.end()) continue;  // taken back meanwhile
      sink = it->second.sink;
      source = it->second.source;
      iid = it->second.iid;
      id = e.id;
      // Counted while the lock still guards the registration. An Unadvise during the call releases
      // the registration's references, and these two keep both objects alive until Invoke returns.
      sink->AddRef();
      source->AddRef();
    }
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_DISPATCH;
    // Borrows the reference taken above, so the argument is not cleared with VariantClear; that
    // would release the source once more than it was counted.
    argument.pdispVal = source;
    DISPPARAMS parameters;
    parameters.rgvarg = &argument;
    parameters.cArgs = 1;
    sink->Invoke(id, iid, LOCALE_USER_DEFAULT, 1, &parameters, nullptr, nullptr, nullptr);
    sink->Release();
    // May be the last reference to the source and, through it, to the context. The hub is then
    // destroyed on this very thread, which is why no lock is held here and why the loop goes on to
    // read just the shared state.
    source->Release();
  }
}

// Defined here and not in the class because the unique pointer to the hub needs the complete
// CEventHub to delete it.
CContext::~CContext() = default;

// The hub is made at first use, so a context on which no sink is advised runs no event threads and
// opens no second connection.
CEventHub& CContext::Hub() {
  std::lock_guard<std::mutex> lock(m_hubLock);
  if (!m_hub) m_hub = std::make_unique<CEventHub>();
  return *m_hub;
}

// The connection point of one event interface of a source; it holds the source.
class CConnectionPoint : public CObject<IConnectionPoint> {
 public:
  CConnectionPoint(std::shared_ptr<CContext> context, IDispatch* source, const IID& iid, EventKind kind,
                   std::u16string key)
      : CObject(&IID_IConnectionPoint), m_ctx(std::move(context)), m_source(source), m_iid(iid), m_kind(kind),
        m_key(std::move(key)) {
    // The source is held for the life of the connection point, so a client may release the object
    // and go on using the point to advise or unadvise.
    m_source->AddRef();
  }
  ~CConnectionPoint() override { m_source->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = m_iid;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (!container) return E_POINTER;
    // Asks the source anew, which gives a fresh container and not the one this point came from.
    return m_source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    // Checked before the hub is touched: a channel without events must not start the hub's threads
    // and their socket connection.
    if (!m_ctx->CarriesEvents()) return CONNECT_E_CANNOTCONNECT;
    IDispatchEvents* events = nullptr;
    // The sink has to answer for the event interface itself; one that offers nothing but IDispatch
    // under its general identifier is turned away.
    if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&events))) || !events)
      return CONNECT_E_CANNOTCONNECT;
    const HRESULT hr = m_ctx->Hub().Advise(m_kind, m_key, events, m_source, m_iid, cookie);
    // Gives back the reference from QueryInterface. After a successful Advise the hub has its own.
    events->Release();
    return hr;
  }
  HRESULT Unadvise(DWORD cookie) override {
    if (!m_ctx->CarriesEvents()) return CONNECT_E_NOCONNECTION;
    return m_ctx->Hub().Unadvise(cookie);
  }
  HRESULT EnumConnections(void**) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<CContext> m_ctx;
  IDispatch* m_source;
  IID m_iid;
  EventKind m_kind;
  std::u16string m_key;
};

class CPointContainer : public CObject<IConnectionPointContainer> {
 public:
  CPointContainer(std::shared_ptr<CContext> context, IDispatch* source, const IID& iid, EventKind kind,
                  std::u16string key)
      : CObject(&IID_IConnectionPointContainer), m_ctx(std::move(context)), m_source(source), m_iid(iid),
        m_kind(kind), m_key(std::move(key)) {
    m_source->AddRef();
  }
  ~CPointContainer() override { m_source->Release(); }
  HRESULT EnumConnectionPoints(void**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    // A source has exactly one event interface, so any other identifier finds no point.
    if (iid != m_iid) return CONNECT_E_NOCONNECTION;
    *point = new CConnectionPoint(m_ctx, m_source, m_iid, m_kind, m_key);
    return S_OK;
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  IDispatch* m_source;
  IID m_iid;
  EventKind m_kind;
  std::u16string m_key;
};

// A source of events: its container is made when asked for (a tear-off holding the source).
template <class Interface>
class CSource : public CObject<Interface> {
 public:
  CSource(const IID* own, const IID& events, EventKind kind) : CObject<Interface>(own), m_events(events), m_kind(kind) {}

 protected:
  virtual std::shared_ptr<CContext> Context() = 0;
  // The text that names this object in an Advise request, read together with the event kind. Its
  // form is different for each kind of source.
  virtual std::u16string SourceKey() = 0;
  void* Container(REFIID iid) {
    if (iid != IID_IConnectionPointContainer) return nullptr;
    // The new container starts with a count of 1, which becomes the caller's reference. The flag
    // tells QueryInterface not to add another, which nobody would release.
    CObject<Interface>::m_tearOff = true;
    return static_cast<IConnectionPointContainer*>(
        new CPointContainer(Context(), static_cast<IDispatch*>(static_cast<Interface*>(this)), m_events, m_kind,
                            SourceKey()));
  }
  void* Other(REFIID iid) override { return Container(iid); }

 private:
  IID m_events;
  EventKind m_kind;
};

// ---- objects -----------------------------------------------------------------------------------

// The property object of a volume: its named properties and the kind of its store.
class CProxyProperties : public CObject<INamedProperties>, public IDevice {
 public:
  CProxyProperties(std::shared_ptr<CContext> context, ULONGLONG volume)
      : CObject(&IID_INamedProperties), m_ctx(std::move(context)), m_volume(volume) {}
  // INamedProperties and IDevice each bring their own QueryInterface, AddRef and Release. These
  // overriders serve both sets from the one count, so a reference taken through one interface may
  // be released through the other.
  HRESULT QueryInterface(REFIID iid, void** object) override { return CObject::QueryInterface(iid, object); }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  HRESULT GetNamedProperty(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    // Makes the value VT_EMPTY before anything can fail, so a caller may clear it after an error
    // as well.
    VariantInit(value);
    CWireWriter in;
    in.U32(DWORD(Operation::NamedProperty)).U64(m_volume).Text(TextIn(name));
    return AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) -> HRESULT {
      // The first byte gives the type: 0 for no value, 1 for a 32-bit number, 2 for a 64-bit
      // number, 3 for text. With 0 the call succeeds and the value stays VT_EMPTY. An unknown type
      // makes the reply bad.
      switch (r.U8()) {
        case 0:
          return S_OK;
        case 1:
          value->vt = VT_UI4;
          value->ulVal = r.U32();
          return S_OK;
        case 2:
          value->vt = VT_UI8;
          value->ullVal = r.U64();
          return S_OK;
        case 3: {
          const std::u16string text = r.Text();
          value->vt = VT_BSTR;
          value->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
          return value->bstrVal ? S_OK : E_OUTOFMEMORY;
        }
        default:
          return kBadReply;
      }
    });
  }
  HRESULT GetTypeCode(LONG* type) override {
    if (!type) return E_POINTER;
    VolumeState state;
    const HRESULT hr = State(state);
    if (hr == S_OK) *type = LONG(state.type);
    return hr;
  }
  HRESULT GetFlagA(VARIANT_BOOL* flag) override {
    VolumeState state;
    const HRESULT hr = flag ? State(state) : E_POINTER;
    return hr == S_OK ? Flag(flag, state.flagA) : hr;
  }
  HRESULT GetFlagB(VARIANT_BOOL* flag) override {
    VolumeState state;
    const HRESULT hr = flag ? State(state) : E_POINTER;
    return hr == S_OK ? Flag(flag, state.flagB) : hr;
  }
  HRESULT RescanMedia(LONG) override { return E_NOTIMPL; }

  // Asks the archive service on every call and keeps nothing, so two calls may differ.
  // CProxyVolume uses it as well for its busy and enabled flags. The fields must be read in this
  // order, as the result has no markers between them.
  HRESULT State(VolumeState& state) {
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeState)).U64(m_volume);
    return AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      state.busy = r.U8() != 0;
      state.enabled = r.U8() != 0;
      state.type = r.U32();
      state.flagA = r.U8() != 0;
      state.flagB = r.U8() != 0;
      return S_OK;
    });
  }

 protected:
  void* Other(REFIID iid) override { return iid == IID_IDevice ? static_cast<IDevice*>(this) : nullptr; }

 private:
  std::shared_ptr<CContext> m_ctx;
  ULONGLONG m_volume;
};

class CProxyMedium : public CObject<IMedium> {
 public:
  explicit CProxyMedium(std::u16string name) : CObject(nullptr), m_name(std::move(name)) {}
  HRESULT GetName(BSTR* name) override { return TextOut(m_name, name); }

 private:
  std::u16string m_name;
};

class CProxyEntry : public CObject<ICatalogueEntry>, public IEntryControl {
 public:
  CProxyEntry(std::shared_ptr<CContext> context, ULONGLONG volume, std::u16string path, EntryData data)
      : CObject(nullptr), m_ctx(std::move(context)), m_volume(volume), m_path(std::move(path)), m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CObject::QueryInterface(iid, object); }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  // The getters answer from the data read when the entry was found and make no call; a client that
  // wants newer values has to find the entry again.
  HRESULT GetTime(DATE* time) override { return Out(time, m_data.time); }
  HRESULT GetDeleted(VARIANT_BOOL* deleted) override { return Flag(deleted, m_data.deleted); }
  HRESULT GetSize(ULONGLONG* size) override { return Out(size, m_data.size); }
  HRESULT GetGeneration(ULONG* generation) override { return Out(generation, m_data.generation); }
  HRESULT GetVersion(ULONG generation, ULONG* version) override {
    if (!version) return E_POINTER;
    // Looks through pairs of generation and version. With pairs (1, 4) and (2, 9), generation 2
    // gives 9 and generation 3 gives KV_E_NO_ENTRY.
    for (const auto& [g, v] : m_data.versions)
      if (g == generation) return Out(version, v);
    return KV_E_NO_ENTRY;
  }

  // Takes one control code and refuses others before asking. The output buffer is left alone and
  // returned is set to 0. A null input is accepted when its length is 0.
  HRESULT Control(DWORD code, const BYTE* input, DWORD inputLength, BYTE*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    if (code != KV_CONTROL_FRAGMENT_PROPERTY) return E_NOTIMPL;
    if (!input && inputLength) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::Control)).U64(m_volume).Text(m_path).U32(code).Bytes(input, inputLength);
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }

 protected:
  void* Other(REFIID iid) override { return iid == IID_IEntryControl ? static_cast<IEntryControl*>(this) : nullptr; }

 private:
  template <class T, class V>
  static HRESULT Out(T* out, V value) {
    if (!out) return E_POINTER;
    *out = T(value);
    return S_OK;
  }
  std::shared_ptr<CContext> m_ctx;
  ULONGLONG m_volume;
  std::u16string m_path;
  EntryData m_data;
};

class CProxyCatalogue : public CObject<ICatalogue> {
 public:
  CProxyCatalogue(std::shared_ptr<CContext> context, ULONGLONG volume)
      : CObject(nullptr), m_ctx(std::move(context)), m_volume(volume) {}
  HRESULT FindEntry(BSTR path, ICatalogueEntry** entry) override {
    if (!entry) return E_POINTER;
    *entry = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::FindEntry)).U64(m_volume).Text(TextIn(path));
    EntryData data;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      data = r.Entry();
      return S_OK;
    });
    // Made only after the result has been read whole. The entry keeps volume and path, because its
    // Control call has to name the file again.
    if (hr == S_OK) *entry = new CProxyEntry(m_ctx, m_volume, TextIn(path), std::move(data));
    return hr;
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  ULONGLONG m_volume;
};

// Reads n objects of a list result and makes them.
template <class Data, class ReadOne, class Make>
HRESULT ReadList(CComChannel& channel, CWireWriter& in, ReadOne readOne, Make make, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<Data> found;
  HRESULT hr = AskAndRead(channel, in, [&](CWireReader& r) {
    const DWORD count = r.U32();
    // The count comes from the reply and is not used to reserve memory. The loop ends as soon as a
    // record does not read: a count of 5 with two records in the data stops at the third, and
    // AskAndRead then gives kBadReply.
    for (DWORD i = 0; i < count && r.Good(); ++i) found.push_back(readOne(r));
    return S_OK;
  });
  if (hr != S_OK) return hr;
  // Objects are made after the whole list has been accepted, so a bad reply leaves none behind.
  // Each make gives one reference, which ArrayOf takes over.
  std::vector<IDispatch*> objects;
  for (const Data& d : found) objects.push_back(make(d));
  return ArrayOf(std::move(objects), out);
}

class CProxyCartridge : public CSource<ICartridge>, public ICommandInterface {
 public:
  CProxyCartridge(std::shared_ptr<CContext> context, CartridgeData data)
      : CSource(&IID_ICartridge, DIID__ICartridgeEvents, EventKind::Cartridge), m_ctx(std::move(context)),
        m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CSource::QueryInterface(iid, object); }
  ULONG AddRef() override { return CSource::AddRef(); }
  ULONG Release() override { return CSource::Release(); }

  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    // The name is asked again: another site may have named the cartridge meanwhile.
    CWireWriter in;
    in.U32(DWORD(Operation::Cartridges)).U64(m_data.identifier);
    std::u16string current;
    HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      const DWORD count = r.U32();
      bool found = false;
      for (DWORD i = 0; i < count && r.Good(); ++i) {
        CartridgeData c = r.Cartridge();
        // The search goes on after a match because the remaining records must be consumed too;
        // otherwise the result would not count as read whole.
        if (c.id == m_data.id) found = true, current = c.name;
      }
      // When a record did not read, S_OK is returned on purpose: AskAndRead then finds the result
      // incomplete and reports kBadReply, where KV_E_NOT_FOUND would wrongly say that the
      // cartridge is gone.
      return found || !r.Good() ? S_OK : KV_E_NOT_FOUND;
    });
    return hr == S_OK ? TextOut(current, name) : hr;
  }
  HRESULT SetName(BSTR name) override {
    CWireWriter in;
    in.U32(DWORD(Operation::SetName)).U32(DWORD(ObjectKind::Cartridge)).Text(m_data.id).Text(TextIn(name));
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }
  HRESULT GetIdentifier(BSTR* identifier) override { return TextOut(m_data.id, identifier); }
  HRESULT GetInformation(BYTE* information, DWORD length) override {
    if (!information) return E_POINTER;
    // A longer buffer is accepted, but just the first KV_CARTRIDGE_INFORMATION_SIZE bytes are
    // written: the identifier in the first 8, zeros after it.
    if (length < KV_CARTRIDGE_INFORMATION_SIZE) return E_INVALIDARG;
    std::memset(information, 0, KV_CARTRIDGE_INFORMATION_SIZE);
    kv::PutU64(information, m_data.identifier);
    return S_OK;
  }
  HRESULT ExecuteCommand(DWORD command, const BYTE* input, DWORD inputLength, BYTE* output,
                         DWORD outputLength) override {
    if ((!input && inputLength) || (!output && outputLength)) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::CartridgeCommand)).Text(m_data.id).U32(command).Bytes(input, inputLength).U32(outputLength);
    return AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) -> HRESULT {
      const DWORD length = r.U32();
      const BYTE* bytes = r.Bytes(length);
      // The reply has to bring exactly as many bytes as were asked for. With outputLength 16 and a
      // reply of 12, the call fails and the caller's buffer is not touched.
      if (!r.Good() || length != outputLength) return kBadReply;
      if (length) std::memcpy(output, bytes, length);
      return S_OK;
    });
  }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  std::u16string SourceKey() override { return m_data.id; }
  void* Other(REFIID iid) override {
    if (iid == IID_ICommandInterface) return static_cast<ICommandInterface*>(this);
    return Container(iid);
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  CartridgeData m_data;
};

class CProxyVolume : public CSource<IVolume>, public ICommandInterface {
 public:
  CProxyVolume(std::shared_ptr<CContext> context, VolumeData data)
      : CSource(&IID_IVolume, DIID__IVolumeEvents, EventKind::Volume), m_ctx(std::move(context)),
        m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CSource::QueryInterface(iid, object); }
  ULONG AddRef() override { return CSource::AddRef(); }
  ULONG Release() override { return CSource::Release(); }

  // The name is fetched on each call because it can change while the proxy lives. The identifier,
  // set and medium come from the data the proxy was made with.
  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::Volume)).U64(m_data.identifier);
    VolumeData now;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      now = r.Volume();
      return S_OK;
    });
    return hr == S_OK ? TextOut(now.name, name) : hr;
  }
  HRESULT SetName(BSTR name) override {
    CWireWriter in;
    in.U32(DWORD(Operation::SetName)).U32(DWORD(ObjectKind::Volume)).Text(m_data.id).Text(TextIn(name));
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }
  HRESULT GetIdentifier(BSTR* identifier) override { return TextOut(m_data.id, identifier); }
  HRESULT GetBusy(VARIANT_BOOL* busy) override {
    VolumeState state;
    const HRESULT hr = busy ? State(state) : E_POINTER;
    return hr == S_OK ? Flag(busy, state.busy) : hr;
  }
  HRESULT SetBusy(VARIANT_BOOL busy) override {
    CWireWriter in;
    in.U32(DWORD(Operation::SetBusy)).U64(m_data.identifier).U8(busy ? 1 : 0);
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }
  HRESULT GetEnabled(VARIANT_BOOL* enabled) override {
    VolumeState state;
    const HRESULT hr = enabled ? State(state) : E_POINTER;
    return hr == S_OK ? Flag(enabled, state.enabled) : hr;
  }
  // The cast names one base because CProxyProperties inherits IDispatch twice, through
  // INamedProperties and through IDevice, and a direct conversion would be ambiguous. The object
  // is not in the table, so each call makes another.
  HRESULT GetProperties(IDispatch** properties) override {
    if (!properties) return E_POINTER;
    *properties = static_cast<INamedProperties*>(new CProxyProperties(m_ctx, m_data.identifier));
    return S_OK;
  }
  HRESULT GetCartridges(SAFEARRAY** cartridges) override {
    CWireWriter in;
    in.U32(DWORD(Operation::Cartridges)).U64(m_data.identifier);
    return ReadList<CartridgeData>(
        m_ctx->Channel(), in, [](CWireReader& r) { return r.Cartridge(); },
        [&](const CartridgeData& d) { return static_cast<IDispatch*>(m_ctx->Cartridge(d)); }, cartridges);
  }
  HRESULT GetCatalogue(ICatalogue** catalogue) override {
    if (!catalogue) return E_POINTER;
    *catalogue = new CProxyCatalogue(m_ctx, m_data.identifier);
    return S_OK;
  }
  // Makes no call to the archive service: the set's identifier is known from the volume's data,
  // and the table gives the proxy already in use or a new one.
  HRESULT GetVolumeSet(IVolumeSet** set) override {
    if (!set) return E_POINTER;
    *set = m_ctx->VolumeSet(m_data.set);
    return S_OK;
  }
  HRESULT GetMedium(IMedium** medium) override {
    if (!medium) return E_POINTER;
    *medium = new CProxyMedium(m_data.medium);
    return S_OK;
  }
  // The block: the volume identifier, then zeros; the services read nothing else of it.
  HRESULT GetInformation(BYTE* information, DWORD length) override {
    if (!information) return E_POINTER;
    if (length < KV_VOLUME_INFORMATION_SIZE) return E_INVALIDARG;
    std::memset(information, 0, KV_VOLUME_INFORMATION_SIZE);
    kv::PutU64(information, m_data.identifier);
    return S_OK;
  }
  // A volume serves no command: the commands the services send go to the system object and the
  // cartridges.
  HRESULT ExecuteCommand(DWORD, const BYTE*, DWORD, BYTE*, DWORD) override { return E_NOTIMPL; }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  std::u16string SourceKey() override { return Decimal(m_data.identifier); }
  void* Other(REFIID iid) override {
    if (iid == IID_ICommandInterface) return static_cast<ICommandInterface*>(this);
    return Container(iid);
  }

 private:
  HRESULT State(VolumeState& state) {
    // A temporary property object does the asking, so the layout of the state is read in one
    // place. Its count is 1 and it is not in the table, so the Release below deletes it.
    CProxyProperties* p = new CProxyProperties(m_ctx, m_data.identifier);
    const HRESULT hr = p->State(state);
    p->CObject<INamedProperties>::Release();
    return hr;
  }
  std::shared_ptr<CContext> m_ctx;
  VolumeData m_data;
};

class CProxyVolumeSet : public CSource<IVolumeSet> {
 public:
  CProxyVolumeSet(std::shared_ptr<CContext> context, std::u16string id)
      : CSource(&IID_IVolumeSet, DIID__IVolumeSetEvents, EventKind::VolumeSet), m_ctx(std::move(context)),
        m_id(std::move(id)) {}
  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::FindVolumeSets)).Text(m_id);
    std::u16string current;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      const DWORD count = r.U32();
      // With several records, the name of the last one is kept.
      for (DWORD i = 0; i < count && r.Good(); ++i) current = r.Set().name;
      // A count of 0 means no such set. A damaged record still returns S_OK here and is turned
      // into kBadReply by AskAndRead.
      return count ? S_OK : KV_E_NOT_FOUND;
    });
    return hr == S_OK ? TextOut(current, name) : hr;
  }
  HRESULT SetName(BSTR name) override {
    CWireWriter in;
    in.U32(DWORD(Operation::SetName)).U32(DWORD(ObjectKind::VolumeSet)).Text(m_id).Text(TextIn(name));
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }
  HRESULT GetIdentifier(BSTR* identifier) override { return TextOut(m_id, identifier); }
  HRESULT GetVolumes(SAFEARRAY** volumes) override {
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeSetVolumes)).Text(m_id);
    return ReadList<VolumeData>(
        m_ctx->Channel(), in, [](CWireReader& r) { return r.Volume(); },
        [&](const VolumeData& d) { return static_cast<IDispatch*>(m_ctx->Volume(d)); }, volumes);
  }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  // In upper case like the table key, so the spelling under which the set was first asked for does
  // not change the key its events are advised under.
  std::u16string SourceKey() override { return Upper(m_id); }

 private:
  std::shared_ptr<CContext> m_ctx;
  std::u16string m_id;
};

class CProxyDevice : public CObject<IDevice> {
 public:
  CProxyDevice(std::shared_ptr<CContext> context, DeviceData data)
      : CObject(&IID_IDevice), m_ctx(std::move(context)), m_data(std::move(data)) {}
  HRESULT GetTypeCode(LONG* type) override {
    if (!type) return E_POINTER;
    *type = LONG(m_data.type);
    return S_OK;
  }
  HRESULT GetFlagA(VARIANT_BOOL* flag) override { return Flag(flag, false); }
  HRESULT GetFlagB(VARIANT_BOOL* flag) override { return Flag(flag, false); }
  HRESULT RescanMedia(LONG) override {
    CWireWriter in;
    in.U32(DWORD(Operation::RescanMedia)).Text(m_data.serial);
    std::vector<BYTE> result;
    return Ask(m_ctx->Channel(), in, result);
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  DeviceData m_data;
};

class CProxyFragment : public CSource<IFragment> {
 public:
  CProxyFragment(std::shared_ptr<CContext> context, FileData file, ULONG generation, ULONG version)
      : CSource(nullptr, DIID__IFragmentEvents, EventKind::Fragment), m_ctx(std::move(context)),
        m_file(std::move(file)), m_generation(generation), m_version(version) {}
  HRESULT GetComplete(VARIANT_BOOL* complete) override {
    if (!complete) return E_POINTER;
    bool done = false;
    const HRESULT hr = FileState(*m_ctx, m_file, m_generation, m_version, &done, nullptr);
    return hr == S_OK ? Flag(complete, done) : hr;
  }
  // Static so that CProxyFile can ask before a fragment object exists. Either output may be null
  // when the caller needs just the other, or both when only the HRESULT matters.
  static HRESULT FileState(CContext& ctx, const FileData& f, ULONG generation, ULONG version, bool* complete,
                           bool* active) {
    CWireWriter in;
    in.U32(DWORD(Operation::FileState)).U64(f.volume).Text(f.path).U32(f.fragment).U32(generation).U32(version);
    return AskAndRead(ctx.Channel(), in, [&](CWireReader& r) {
      // The two bytes are read in the order of the declarators, complete first and active second,
      // so the names must not be swapped.
      const bool c = r.U8() != 0, a = r.U8() != 0;
      if (complete) *complete = c;
      if (active) *active = a;
      return S_OK;
    });
  }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  std::u16string SourceKey() override {
    // Five parts joined by bars. Volume 7, path "docs", fragment 2, generation 3 and version 12
    // give "7|docs|2|3|12".
    return Decimal(m_file.volume) + u"|" + m_file.path + u"|" + Decimal(m_file.fragment) + u"|" +
           Decimal(m_generation) + u"|" + Decimal(m_version);
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  FileData m_file;
  ULONG m_generation, m_version;
};

class CProxyFile : public CSource<IFile>, public IActiveFile {
 public:
  CProxyFile(std::shared_ptr<CContext> context, FileData data)
      : CSource(nullptr, DIID__IActiveFileEvents, EventKind::ActiveFile), m_ctx(std::move(context)),
        m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CSource::QueryInterface(iid, object); }
  ULONG AddRef() override { return CSource::AddRef(); }
  ULONG Release() override { return CSource::Release(); }

  HRESULT GetFragment(ULONG generation, ULONG version, ULONG fragment, IFragment** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // A copy, because the fragment number is replaced by the caller's and this file object has to
    // keep its own.
    FileData f = m_data;
    f.fragment = fragment;
    // The version must be the file's: the archive service answers for that one alone.
    const HRESULT hr = CProxyFragment::FileState(*m_ctx, f, generation, version, nullptr, nullptr);
    if (hr == S_OK) *object = new CProxyFragment(m_ctx, f, generation, version);
    return hr;
  }
  HRESULT GetActive(VARIANT_BOOL* active) override {
    if (!active) return E_POINTER;
    bool writing = false;
    const HRESULT hr = CProxyFragment::FileState(*m_ctx, m_data, 0, 0, nullptr, &writing);
    return hr == S_OK ? Flag(active, writing) : hr;
  }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  std::u16string SourceKey() override { return Decimal(m_data.volume) + u"|" + m_data.path; }
  void* Other(REFIID iid) override {
    if (iid == IID_IActiveFile) return static_cast<IActiveFile*>(this);
    return Container(iid);
  }

 private:
  std::shared_ptr<CContext> m_ctx;
  FileData m_data;
};

class CProxyIdentity : public CObject<ISystemIdentity> {
 public:
  explicit CProxyIdentity(LONG id) : CObject(nullptr), m_id(id) {}
  HRESULT GetSystemID(LONG* id) override {
    if (!id) return E_POINTER;
    *id = m_id;
    return S_OK;
  }

 private:
  LONG m_id;
};

class CProxySystem : public CSource<ISystem>, public ICommandInterface {
 public:
  explicit CProxySystem(std::shared_ptr<CContext> context)
      : CSource(&IID_ISystem, DIID__ISystemEvents, EventKind::System), m_ctx(std::move(context)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CSource::QueryInterface(iid, object); }
  ULONG AddRef() override { return CSource::AddRef(); }
  ULONG Release() override { return CSource::Release(); }

  // The system object has no information block of its own that a service reads.
  HRESULT GetInformation(BYTE*, DWORD) override { return E_NOTIMPL; }
  HRESULT ExecuteCommand(DWORD command, const BYTE* input, DWORD inputLength, BYTE* output,
                         DWORD outputLength) override {
    // A null pointer is accepted when its length is 0, so commands without input or without output
    // need no dummy buffer.
    if ((!input && inputLength) || (!output && outputLength)) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::Command)).U32(command).Bytes(input, inputLength).U32(outputLength);
    // Kept here and not in AskAndRead, which would hold the bytes in a vector of its own, out of
    // reach of the fills below.
    std::vector<BYTE> result;
    const HRESULT hr = Ask(m_ctx->Channel(), in, result);
    CWireReader r(result.data(), result.size());
    if (hr != S_OK) return hr;
    const DWORD length = r.U32();
    const BYTE* bytes = r.Bytes(length);
    // The whole result is checked before anything is copied, so a bad reply leaves the caller's
    // buffer as it was.
    if (!r.Done() || length != outputLength) {
      std::fill(result.begin(), result.end(), BYTE(0));
      return kBadReply;
    }
    if (length) std::memcpy(output, bytes, length);
    // The answer may be a secret, even if an encrypted one: no copy of it stays behind.
    std::fill(result.begin(), result.end(), BYTE(0));
    return S_OK;
  }
  HRESULT GetIdentity(ISystemIdentity** identity) override {
    if (!identity) return E_POINTER;
    *identity = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::Identity));
    DWORD id = 0;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      id = r.U32();
      return S_OK;
    });
    if (hr == S_OK) *identity = new CProxyIdentity(LONG(id));
    return hr;
  }
  HRESULT GetVolumeSets(SAFEARRAY** sets) override {
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeSets));
    return ReadSets(in, sets);
  }
  HRESULT GetDevices(SAFEARRAY** devices) override {
    CWireWriter in;
    in.U32(DWORD(Operation::Devices));
    return ReadList<DeviceData>(
        m_ctx->Channel(), in, [](CWireReader& r) { return r.Device(); },
        [&](const DeviceData& d) { return static_cast<IDispatch*>(m_ctx->Device(d)); }, devices);
  }
  HRESULT GetVolumeSetById(BSTR identifier, IVolumeSet** set) override {
    if (!set) return E_POINTER;
    *set = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeSet)).Text(TextIn(identifier));
    std::vector<BYTE> result;
    // Only the HRESULT counts: it tells whether the set exists. The proxy is then made from the
    // caller's text, so a new one reports the identifier in the caller's spelling, while one
    // already in the table keeps the spelling it was made with.
    const HRESULT hr = Ask(m_ctx->Channel(), in, result);
    if (hr != S_OK) return hr;
    *set = m_ctx->VolumeSet(TextIn(identifier));
    return S_OK;
  }
  HRESULT FindVolumeSets(BSTR identifier, SAFEARRAY** sets) override {
    CWireWriter in;
    in.U32(DWORD(Operation::FindVolumeSets)).Text(TextIn(identifier));
    return ReadSets(in, sets);
  }
  HRESULT GetVolumeByName(BSTR name, IVolume** volume) override {
    if (!volume) return E_POINTER;
    *volume = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeByName)).Text(TextIn(name));
    VolumeData data;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      data = r.Volume();
      return S_OK;
    });
    if (hr == S_OK) *volume = m_ctx->Volume(data);
    return hr;
  }
  HRESULT FindVolumes(BSTR identifier, SAFEARRAY** volumes) override {
    CWireWriter in;
    in.U32(DWORD(Operation::FindVolumes)).Text(TextIn(identifier));
    return ReadList<VolumeData>(
        m_ctx->Channel(), in, [](CWireReader& r) { return r.Volume(); },
        [&](const VolumeData& d) { return static_cast<IDispatch*>(m_ctx->Volume(d)); }, volumes);
  }
  HRESULT FindFile(BSTR path, ULONG fragment, IFile** file) override {
    if (!file) return E_POINTER;
    *file = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::FindFile)).Text(TextIn(path)).U32(fragment);
    FileData data;
    const HRESULT hr = AskAndRead(m_ctx->Channel(), in, [&](CWireReader& r) {
      data = r.File();
      return S_OK;
    });
    // File objects are not put in the table: finding the same path twice gives two objects, each
    // with the data of its own search.
    if (hr == S_OK) *file = new CProxyFile(m_ctx, std::move(data));
    return hr;
  }

 protected:
  std::shared_ptr<CContext> Context() override { return m_ctx; }
  std::u16string SourceKey() override { return {}; }
  void* Other(REFIID iid) override {
    if (iid == IID_ICommandInterface) return static_cast<ICommandInterface*>(this);
    return Container(iid);
  }

 private:
  // Shared by the full list and the search. Just the identifier of each record is used; a set
  // proxy asks for its name when it is wanted.
  HRESULT ReadSets(CWireWriter& in, SAFEARRAY** sets) {
    return ReadList<SetData>(
        m_ctx->Channel(), in, [](CWireReader& r) { return r.Set(); },
        [&](const SetData& d) { return static_cast<IDispatch*>(m_ctx->VolumeSet(d.id)); }, sets);
  }
  std::shared_ptr<CContext> m_ctx;
};

ISystem* CContext::System() {
  // The letter in front keeps the kinds apart in the one table: a volume with identifier 5 is
  // "V5", and a cartridge with the id "5" is "C5". A new kind needs a letter of its own, because
  // Get casts to the type without a check.
  return Get<CProxySystem>(u"Y", [&] { return new CProxySystem(shared_from_this()); });
}
IVolume* CContext::Volume(const VolumeData& data) {
  // The data serves a new proxy only. One already in the table keeps the data it was made with,
  // even if the archive service has just sent something newer.
  return Get<CProxyVolume>(u"V" + Decimal(data.identifier), [&] { return new CProxyVolume(shared_from_this(), data); });
}
IVolumeSet* CContext::VolumeSet(const std::u16string& id) {
  return Get<CProxyVolumeSet>(u"S" + Upper(id), [&] { return new CProxyVolumeSet(shared_from_this(), id); });
}
ICartridge* CContext::Cartridge(const CartridgeData& data) {
  return Get<CProxyCartridge>(u"C" + data.id, [&] { return new CProxyCartridge(shared_from_this(), data); });
}
IDevice* CContext::Device(const DeviceData& data) {
  return Get<CProxyDevice>(u"D" + data.serial, [&] { return new CProxyDevice(shared_from_this(), data); });
}


class CSocketChannel : public CComChannel {
 public:
  HRESULT Call(DWORD code, const std::vector<BYTE>& input, std::vector<BYTE>& result) override {
    result.clear();
    // Held for the whole round trip, connecting included, so calls from several threads run one
    // after another and the next reply read belongs to the call that holds the lock.
    std::lock_guard<std::mutex> lock(m_lock);
    const ULONGLONG tag = ++m_tag;
    const std::vector<BYTE> message = RequestMessage(tag, code, input);
    // A connection that the archive service closed (it ended, or restarted) takes no message: the
    // call is sent again once on a new connection. A call that was sent is never sent twice.
    for (int attempt = 0;; ++attempt) {
      if (!m_pipe.IsOpen()) {
        const DWORD rc = m_pipe.Connect(kPipe, 5000);
        // A busy pipe keeps its own code, so a caller can tell it from an archive service that is
        // not there; other connection failures become ERROR_NOT_READY.
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc == ERROR_PIPE_BUSY ? rc : ERROR_NOT_READY);
      }
      const DWORD rc = m_pipe.WriteMessage(message.data(), message.size());
      if (rc == ERROR_SUCCESS) break;
      m_pipe.Close();
      // A second attempt is made only after the first, and only for the two codes that mean the
      // other end had closed. Other write errors go straight back to the caller.
      if (attempt > 0 || (rc != ERROR_NO_DATA && rc != ERROR_BROKEN_PIPE)) return HRESULT_FROM_WIN32(rc);
    }
    std::vector<BYTE> reply;
    for (;;) {
      const DWORD rc = m_pipe.ReadMessage(reply);
      if (rc != ERROR_SUCCESS) {
        // The request has gone out and may have been carried out, so it is not repeated. The pipe
        // is closed so that a late reply cannot turn up in a later call.
        m_pipe.Close();
        return HRESULT_FROM_WIN32(rc);
      }
      // Notifications (tag 0) are not this connection's to have; only its own reply counts.
      if (reply.size() < kReplyHeader || kv::GetU64(reply.data()) != tag) continue;
      const DWORD length = kv::GetU32(reply.data() + 12);
      if (std::uint64_t(length) + kReplyHeader + kReplyTrailer != reply.size()) {
        m_pipe.Close();
        return kBadReply;
      }
      const LONG status = LONG(kv::GetU32(reply.data() + 8));
      if (status != 0) return FromStatus(status);
      // The payload has to hold at least the operation's HRESULT, which takes four bytes.
      if (length < 4) return kBadReply;
      // The result is the payload without its leading HRESULT. With length 12, bytes 20 to 27 of
      // the reply become 8 bytes of result, and the HRESULT comes from bytes 16 to 19. The result
      // is filled also when that HRESULT is a failure.
      result.assign(reply.begin() + kReplyHeader + 4, reply.begin() + kReplyHeader + length);
      return HRESULT(kv::GetU32(reply.data() + kReplyHeader));
    }
  }
  bool CarriesEvents() const override { return true; }

 private:
  std::mutex m_lock;  // one call at a time on the one connection
  kv::CPipe m_pipe;
  ULONGLONG m_tag = 0;
};

}  // namespace

std::shared_ptr<CComChannel> NewSocketChannel() { return std::make_shared<CSocketChannel>(); }

ISystem* NewProxySystem(std::shared_ptr<CComChannel> channel) {
  // The context must be owned by a shared pointer, since Get calls shared_from_this. The temporary
  // one here ends with the statement; from then on the system object keeps the context alive. Each
  // call makes a separate context, so objects of two calls are not shared.
  return std::make_shared<CContext>(std::move(channel))->System();
}

ISystem* SocketSystem() {
  // One context for the process: the objects of every system object made over the socket are
  // the same objects.
  // A child made by fork has its own: the connections it inherited are its parent's, made with
  // the parent's credentials.
  static std::mutex lock;
  // Weak, so that the process does not keep the connection open by itself: when the last object is
  // released the context goes, and the next call makes a new one.
  static std::weak_ptr<CContext> shared;
  static pid_t owner = 0;
  std::lock_guard<std::mutex> guard(lock);
  // After a fork the child sees the parent's process id in owner and passes over the inherited
  // context, even if it is still alive. The objects that hold it keep it, and new ones get the
  // child's own.
  std::shared_ptr<CContext> context = owner == ::getpid() ? shared.lock() : nullptr;
  if (!context) {
    context = std::make_shared<CContext>(NewSocketChannel());
    shared = context;
    owner = ::getpid();
  }
  return context->System();
}

}  // namespace kvcom
