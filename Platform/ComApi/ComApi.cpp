// Which archive service serves the COM calls of this process (a registered one, else the one
// behind the socket), and the one derived value the services read through the command interface.
#include "ComApi.h"

#include <mutex>

#include "ComWire.h"

#include "Win/Coding.h"

namespace {
std::mutex g_lock;
KVSystemProvider g_provider = nullptr;
void* g_context = nullptr;
}  // namespace

void SetSystemProvider(KVSystemProvider provider, void* context) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_provider = provider;
  g_context = context;
}

HRESULT CreateSystem(ISystem** system) {
  if (!system) return E_POINTER;
  *system = nullptr;
  KVSystemProvider provider;
  void* context;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    provider = g_provider;
    context = g_context;
  }
  if (provider) return provider(context, system);
  *system = kvcom::SocketSystem();
  return S_OK;
}

ULONGLONG GetVolumeIdentifier(IVolume* volume) {
  if (!volume) return 0;
  ICommandInterface* command = nullptr;
  if (FAILED(volume->QueryInterface(IID_ICommandInterface, reinterpret_cast<void**>(&command))) || !command) return 0;
  BYTE information[KV_VOLUME_INFORMATION_SIZE] = {};
  const HRESULT hr = command->GetInformation(information, sizeof information);
  command->Release();
  return SUCCEEDED(hr) ? kv::GetU64(information) : 0;
}
