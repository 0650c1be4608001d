// The COM objects of a process that runs the archive host itself: the same objects a service
// gets, their calls answered by the host in the process instead of over the socket.
#include "HostComApi.h"

#include <memory>
#include <mutex>

#include "ComWire.h"
#include "HostComServer.h"

namespace {

std::mutex g_hostLock;  // the host takes one call at a time
CArchiveHost* g_host = nullptr;
std::unique_ptr<CHostComState> g_state;

class CHostChannel : public kvcom::CComChannel {
 public:
  HRESULT Call(DWORD code, const std::vector<BYTE>& input, std::vector<BYTE>& result) override {
    result.clear();
    std::vector<BYTE> reply;
    {
      std::lock_guard<std::mutex> lock(g_hostLock);
      if (!g_host) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
      if (AnswerComCall(*g_host, *g_state, code, input.data(), DWORD(input.size()), reply) != 0) return E_INVALIDARG;
    }
    kvcom::CWireReader r(reply.data(), reply.size());
    const HRESULT hr = HRESULT(r.U32());
    if (!r.Good()) return E_UNEXPECTED;
    result.assign(reply.begin() + 4, reply.end());
    return hr;
  }
};

HRESULT MakeSystem(void*, ISystem** system) {
  *system = kvcom::NewProxySystem(std::make_shared<CHostChannel>());
  return S_OK;
}

}  // namespace

void RegisterHostSystem(CArchiveHost* host) {
  {
    std::lock_guard<std::mutex> lock(g_hostLock);
    g_host = host;
    g_state = host ? std::make_unique<CHostComState>(host->GetDataDirectory()) : nullptr;
  }
  SetSystemProvider(host ? &MakeSystem : nullptr, nullptr);
}
