// One site of the document-store file system for tests against the real CosmosDB type: its own
// system object (identity, data folder, a poll clock the test drives) with one kernel interface,
// and a container connected to a store the test names.
#pragma once

#include "KVService/Factory.h"

#include <atomic>
#include <memory>
#include <string>

#include "CosmosDBContainer.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"

namespace docvault_test {

constexpr DWORD Kernel = 3;

struct Site {
  Site(const std::string& folder, DWORD id) {
    CSystem::Options o;
    o.id = CSystemID(id);
    o.dataDirectory = folder;
    o.pollClock = &clock;
    system = std::make_unique<CSystem>(o);
    kernel = system->AddKernelInterface(Kernel, CString(u"k"));
    container = new CCosmosDBContainer(system.get());
    system->AdoptMedium(container);
  }
  ~Site() { container->PreDestruct(); }
  CStatus Connect(const std::string& endpoint, const std::string& key = "key") {
    return container->ConnectAccount(system->GetSystemID().ToString(), CString::FromUtf8(endpoint),
                                     CString::FromUtf8(key), 256, 400, 250);
  }
  CStatus Pass() {
    std::atomic<bool> stop{false};
    return container->Poll(&stop);
  }
  bool HasFile(const char16_t* name) {
    CKernelInterface::CPassthroughFile f;
    return kernel->FindPassthroughFile(CString(name), f);
  }

  CManualPollClock clock;
  std::unique_ptr<CSystem> system;
  CKernelInterface* kernel = nullptr;
  CCosmosDBContainer* container = nullptr;
};

}  // namespace docvault_test
