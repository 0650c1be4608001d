// COM objects over the archive host: the system and its volumes with their command interface.
#include "HostComApi.h"

#include <atomic>
#include <mutex>

#include "Win/Coding.h"

namespace {

std::mutex g_hostLock;  // the host takes one call at a time
CArchiveHost* g_host = nullptr;

template <class Base>
class CCounted : public Base {
 public:
  ULONG AddRef() override { return ULONG(++m_count); }
  ULONG Release() override {
    const long left = --m_count;
    if (left == 0) delete this;
    return ULONG(left);
  }

 private:
  std::atomic<long> m_count{1};
};

HRESULT TextOut(const std::string& text, BSTR* out) {
  if (!out) return E_POINTER;
  const CString wide = CString::FromUtf8(text);
  *out = SysAllocStringLen(wide.GetString(), UINT(wide.GetLength()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

class CHostVolume : public CCounted<IVolume>, public ICommandInterface {
 public:
  explicit CHostVolume(ArchiveHostVolume volume) : m_volume(std::move(volume)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IVolume)
      *object = static_cast<IVolume*>(this);
    else if (iid == IID_ICommandInterface)
      *object = static_cast<ICommandInterface*>(this);
    else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    CCounted<IVolume>::AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return CCounted<IVolume>::AddRef(); }
  ULONG Release() override { return CCounted<IVolume>::Release(); }
  HRESULT GetName(BSTR* name) override { return TextOut(m_volume.name, name); }
  HRESULT GetIdentifier(BSTR* identifier) override { return TextOut(m_volume.id, identifier); }
  // The block: the volume identifier, then zeros; the services read nothing else of it yet.
  HRESULT GetInformation(BYTE* information, DWORD length) override {
    if (!information) return E_POINTER;
    if (length < KV_VOLUME_INFORMATION_SIZE) return E_INVALIDARG;
    std::fill(information, information + KV_VOLUME_INFORMATION_SIZE, BYTE(0));
    kv::PutU64(information, m_volume.identifier);
    return S_OK;
  }

 private:
  ~CHostVolume() override = default;
  ArchiveHostVolume m_volume;
};

class CHostSystem : public CCounted<ISystem> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_ISystem) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = static_cast<ISystem*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetVolumeByName(BSTR name, IVolume** volume) override {
    if (!volume) return E_POINTER;
    *volume = nullptr;
    ArchiveHostVolume found;
    {
      std::lock_guard<std::mutex> lock(g_hostLock);
      if (!g_host) return E_FAIL;
      if (g_host->GetVolume(CString(name, int(SysStringLen(name))).ToUtf8(), found).Failed()) return KV_E_NOT_FOUND;
    }
    *volume = new CHostVolume(std::move(found));
    return S_OK;
  }

 private:
  ~CHostSystem() override = default;
};

HRESULT MakeSystem(void*, ISystem** system) {
  *system = new CHostSystem;
  return S_OK;
}

}  // namespace

void RegisterHostSystem(CArchiveHost* host) {
  {
    std::lock_guard<std::mutex> lock(g_hostLock);
    g_host = host;
  }
  SetSystemProvider(host ? &MakeSystem : nullptr, nullptr);
}
