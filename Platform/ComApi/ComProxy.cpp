// The COM objects of a service process: each holds what identifies it (and what the archive
// service told when it was made) and asks the archive service, through a channel, for the rest.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "ComWire.h"
#include "Win/Coding.h"
#include "Win/Pipe.h"
#include "Win/CString.h"

namespace kvcom {
namespace {

// Counting and the identities every object answers: IUnknown, IDispatch and its own.
template <class Interface>
class CObject : public Interface {
 public:
  explicit CObject(const IID* own) : m_own(own) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (m_own && iid == *m_own)) {
      *object = static_cast<Interface*>(this);
    } else if (!(*object = Other(iid))) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++m_count); }
  ULONG Release() override {
    const long left = --m_count;
    if (left == 0) delete this;
    return ULONG(left);
  }

 protected:
  // A second interface of the object; null for none.
  virtual void* Other(REFIID) { return nullptr; }

 private:
  const IID* m_own;
  std::atomic<long> m_count{1};
};

HRESULT TextOut(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

std::u16string TextIn(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// One call and its result; a result that does not read as the operation's is the archive
// service's fault, not the caller's.
HRESULT Ask(CComChannel& channel, CWireWriter& input, std::vector<BYTE>& result, DWORD code = KV_COM_QUERY) {
  return channel.Call(code, input.Data(), result);
}
constexpr HRESULT kBadReply = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

class CProxyProperties : public CObject<INamedProperties> {
 public:
  explicit CProxyProperties(DWORD writeStrategy) : CObject(&IID_INamedProperties), m_writeStrategy(writeStrategy) {}
  HRESULT GetNamedProperty(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    if (CString(TextIn(name).c_str()).CompareNoCase(u"WriteStrategy") != 0) return DISP_E_UNKNOWNNAME;
    VariantInit(value);
    value->vt = VT_UI4;
    value->ulVal = m_writeStrategy;
    return S_OK;
  }

 private:
  DWORD m_writeStrategy;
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
  CProxyEntry(std::shared_ptr<CComChannel> channel, ULONGLONG volume, std::u16string path, EntryData data)
      : CObject(nullptr), m_channel(std::move(channel)), m_volume(volume), m_path(std::move(path)), m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CObject::QueryInterface(iid, object); }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  HRESULT GetTime(DATE* time) override { return Out(time, m_data.time); }
  HRESULT GetDeleted(VARIANT_BOOL* deleted) override {
    return Out(deleted, m_data.deleted ? VARIANT_TRUE : VARIANT_FALSE);
  }
  HRESULT GetSize(ULONGLONG* size) override { return Out(size, m_data.size); }
  HRESULT GetGeneration(ULONG* generation) override { return Out(generation, m_data.generation); }
  HRESULT GetVersion(ULONG generation, ULONG* version) override {
    if (!version) return E_POINTER;
    for (const auto& [g, v] : m_data.versions)
      if (g == generation) return Out(version, v);
    return KV_E_NO_ENTRY;
  }

  HRESULT Control(DWORD code, const BYTE* input, DWORD inputLength, BYTE*, DWORD, DWORD* returned) override {
    if (returned) *returned = 0;
    if (code != KV_CONTROL_FRAGMENT_PROPERTY) return E_NOTIMPL;
    if (!input && inputLength) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::Control)).U64(m_volume).Text(m_path).U32(code).Bytes(input, inputLength);
    std::vector<BYTE> result;
    return Ask(*m_channel, in, result, KV_COM_CONTROL);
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
  std::shared_ptr<CComChannel> m_channel;
  ULONGLONG m_volume;
  std::u16string m_path;
  EntryData m_data;
};

class CProxyCatalogue : public CObject<ICatalogue> {
 public:
  CProxyCatalogue(std::shared_ptr<CComChannel> channel, ULONGLONG volume)
      : CObject(nullptr), m_channel(std::move(channel)), m_volume(volume) {}
  HRESULT FindEntry(BSTR path, ICatalogueEntry** entry) override {
    if (!entry) return E_POINTER;
    *entry = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::FindEntry)).U64(m_volume).Text(TextIn(path));
    std::vector<BYTE> result;
    const HRESULT hr = Ask(*m_channel, in, result);
    if (hr != S_OK) return hr;
    CWireReader r(result.data(), result.size());
    EntryData data = r.Entry();
    if (!r.Done()) return kBadReply;
    *entry = new CProxyEntry(m_channel, m_volume, TextIn(path), std::move(data));
    return S_OK;
  }

 private:
  std::shared_ptr<CComChannel> m_channel;
  ULONGLONG m_volume;
};

class CProxyVolume : public CObject<IVolume>, public ICommandInterface {
 public:
  CProxyVolume(std::shared_ptr<CComChannel> channel, VolumeData data)
      : CObject(&IID_IVolume), m_channel(std::move(channel)), m_data(std::move(data)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CObject::QueryInterface(iid, object); }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  HRESULT GetName(BSTR* name) override { return TextOut(m_data.name, name); }
  HRESULT GetIdentifier(BSTR* identifier) override { return TextOut(m_data.id, identifier); }
  HRESULT GetProperties(IDispatch** properties) override {
    if (!properties) return E_POINTER;
    *properties = new CProxyProperties(m_data.writeStrategy);
    return S_OK;
  }
  HRESULT GetCatalogue(ICatalogue** catalogue) override {
    if (!catalogue) return E_POINTER;
    *catalogue = new CProxyCatalogue(m_channel, m_data.identifier);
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
  // A volume serves no command: the commands the services send go to the system object.
  HRESULT ExecuteCommand(DWORD, const BYTE*, DWORD, BYTE*, DWORD) override { return E_NOTIMPL; }

 protected:
  void* Other(REFIID iid) override {
    return iid == IID_ICommandInterface ? static_cast<ICommandInterface*>(this) : nullptr;
  }

 private:
  std::shared_ptr<CComChannel> m_channel;
  VolumeData m_data;
};

class CProxyVolumeSet : public CObject<IVolumeSet> {
 public:
  CProxyVolumeSet(std::shared_ptr<CComChannel> channel, std::u16string id)
      : CObject(&IID_IVolumeSet), m_channel(std::move(channel)), m_id(std::move(id)) {}
  HRESULT GetVolumes(SAFEARRAY** volumes) override {
    if (!volumes) return E_POINTER;
    *volumes = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeSetVolumes)).Text(m_id);
    std::vector<BYTE> result;
    HRESULT hr = Ask(*m_channel, in, result);
    if (hr != S_OK) return hr;
    CWireReader r(result.data(), result.size());
    const DWORD count = r.U32();
    std::vector<VolumeData> found;
    for (DWORD i = 0; i < count && r.Good(); ++i) found.push_back(r.Volume());
    if (!r.Done()) return kBadReply;
    SAFEARRAY* array = SafeArrayCreateVector(VT_DISPATCH, 0, ULONG(found.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < LONG(found.size()) && SUCCEEDED(hr); ++i) {
      IVolume* volume = new CProxyVolume(m_channel, std::move(found[std::size_t(i)]));
      hr = SafeArrayPutElement(array, &i, static_cast<IDispatch*>(volume));
      volume->Release();
    }
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
    *volumes = array;
    return S_OK;
  }

 private:
  std::shared_ptr<CComChannel> m_channel;
  std::u16string m_id;
};

class CProxySystem : public CObject<ISystem>, public ICommandInterface {
 public:
  explicit CProxySystem(std::shared_ptr<CComChannel> channel) : CObject(&IID_ISystem), m_channel(std::move(channel)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return CObject::QueryInterface(iid, object); }
  ULONG AddRef() override { return CObject::AddRef(); }
  ULONG Release() override { return CObject::Release(); }

  // The system object has no information block of its own that a service reads.
  HRESULT GetInformation(BYTE*, DWORD) override { return E_NOTIMPL; }
  HRESULT ExecuteCommand(DWORD command, const BYTE* input, DWORD inputLength, BYTE* output,
                         DWORD outputLength) override {
    if ((!input && inputLength) || (!output && outputLength)) return E_POINTER;
    CWireWriter in;
    in.U32(DWORD(Operation::Command)).U32(command).Bytes(input, inputLength).U32(outputLength);
    std::vector<BYTE> result;
    const HRESULT hr = Ask(*m_channel, in, result, KV_COM_CONTROL);
    CWireReader r(result.data(), result.size());
    if (hr != S_OK) return hr;
    const DWORD length = r.U32();
    const BYTE* bytes = r.Bytes(length);
    if (!r.Done() || length != outputLength) {
      std::fill(result.begin(), result.end(), BYTE(0));
      return kBadReply;
    }
    if (length) std::memcpy(output, bytes, length);
    // The answer may be a secret, even if an encrypted one: no copy of it stays behind.
    std::fill(result.begin(), result.end(), BYTE(0));
    return S_OK;
  }
  HRESULT GetVolumeSetById(BSTR identifier, IVolumeSet** set) override {
    if (!set) return E_POINTER;
    *set = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeSet)).Text(TextIn(identifier));
    std::vector<BYTE> result;
    const HRESULT hr = Ask(*m_channel, in, result);
    if (hr != S_OK) return hr;
    *set = new CProxyVolumeSet(m_channel, TextIn(identifier));
    return S_OK;
  }
  HRESULT GetVolumeByName(BSTR name, IVolume** volume) override {
    if (!volume) return E_POINTER;
    *volume = nullptr;
    CWireWriter in;
    in.U32(DWORD(Operation::VolumeByName)).Text(TextIn(name));
    std::vector<BYTE> result;
    const HRESULT hr = Ask(*m_channel, in, result);
    if (hr != S_OK) return hr;
    CWireReader r(result.data(), result.size());
    VolumeData data = r.Volume();
    if (!r.Done()) return kBadReply;
    *volume = new CProxyVolume(m_channel, std::move(data));
    return S_OK;
  }

 protected:
  void* Other(REFIID iid) override {
    return iid == IID_ICommandInterface ? static_cast<ICommandInterface*>(this) : nullptr;
  }

 private:
  std::shared_ptr<CComChannel> m_channel;
};

// Request and reply records as the services' client sends and reads them.
constexpr DWORD kRequestHeader = 36, kRequestTrailer = 140, kReplyHeader = 16, kReplyTrailer = 8;
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\Korvane.KVService";
constexpr LONG kStatusAccessDenied = LONG(0xC0000022u), kStatusInvalidParameter = LONG(0xC000000Du);

HRESULT FromStatus(LONG status) {
  if (status == kStatusAccessDenied) return E_ACCESSDENIED;
  if (status == kStatusInvalidParameter) return E_INVALIDARG;
  return status < 0 ? HRESULT(DWORD(status) | 0x10000000u) : HRESULT_FROM_WIN32(DWORD(status));
}

class CSocketChannel : public CComChannel {
 public:
  HRESULT Call(DWORD code, const std::vector<BYTE>& input, std::vector<BYTE>& result) override {
    result.clear();
    std::lock_guard<std::mutex> lock(m_lock);
    const ULONGLONG tag = ++m_tag;
    std::vector<BYTE> message(kRequestHeader + input.size() + kRequestTrailer, 0);
    kv::PutU32(message.data(), DWORD(message.size()));
    kv::PutU32(message.data() + 4, 20);
    kv::PutU64(message.data() + 8, tag);
    kv::PutU32(message.data() + 24, code);
    kv::PutU32(message.data() + 28, DWORD(input.size()));
    kv::PutU32(message.data() + 32, DWORD(kv::CPipe::kMaxMessage));
    if (!input.empty()) std::memcpy(message.data() + kRequestHeader, input.data(), input.size());
    // A connection that the archive service closed (it ended, or restarted) takes no message: the
    // call is sent again once on a new connection. A call that was sent is never sent twice.
    for (int attempt = 0;; ++attempt) {
      if (!m_pipe.IsOpen()) {
        const DWORD rc = m_pipe.Connect(kPipe, 5000);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc == ERROR_PIPE_BUSY ? rc : ERROR_NOT_READY);
      }
      const DWORD rc = m_pipe.WriteMessage(message.data(), message.size());
      if (rc == ERROR_SUCCESS) break;
      m_pipe.Close();
      if (attempt > 0 || (rc != ERROR_NO_DATA && rc != ERROR_BROKEN_PIPE)) return HRESULT_FROM_WIN32(rc);
    }
    std::vector<BYTE> reply;
    for (;;) {
      const DWORD rc = m_pipe.ReadMessage(reply);
      if (rc != ERROR_SUCCESS) {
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
      if (length < 4) return kBadReply;
      result.assign(reply.begin() + kReplyHeader + 4, reply.begin() + kReplyHeader + length);
      return HRESULT(kv::GetU32(reply.data() + kReplyHeader));
    }
  }

 private:
  std::mutex m_lock;  // one call at a time on the one connection
  kv::CPipe m_pipe;
  ULONGLONG m_tag = 0;
};

}  // namespace

std::shared_ptr<CComChannel> NewSocketChannel() { return std::make_shared<CSocketChannel>(); }

ISystem* NewProxySystem(std::shared_ptr<CComChannel> channel) { return new CProxySystem(std::move(channel)); }

}  // namespace kvcom
