// What the catalogue sync tests over a real kvhost serve share: a store in moto as the endpoint,
// a socket folder of the test's own, and the replica that kvhost serve makes of another site's
// volume once its stores are looked at again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com_objects.h"
#include "kvhost_fixture.h"

namespace hosttest {

// kvhost's endpoint is moto; the test may start kvhost serve (PrepareServe is done).
class ServeOverMoto : public KvhostTest {
 protected:
  void SetUp() override {
    KvhostTest::SetUp();
    if (IsSkipped()) return;
    if (MotoHost().empty()) GTEST_SKIP() << "KV_MOTO_ENDPOINT is not set";
    WriteEndpoint(MotoHost(), "moto-1");
    PrepareServe();
  }
};

// Asks every device to look at its media again, then finds the volume of that id text; null
// (with a failure recorded) when there is not exactly one.
inline IVolume* RescanAndFindReplica(ISystem* system, const std::string& volumeIdText) {
  SAFEARRAY* array = nullptr;
  EXPECT_EQ(system->GetDevices(&array), S_OK);
  for (IDevice* device : Elements<IDevice>(array, IID_IDevice)) {
    EXPECT_EQ(device->RescanMedia(0), S_OK);
    device->Release();
  }
  EXPECT_EQ(system->FindVolumes(CComBSTR(CString::FromUtf8(volumeIdText).Str()), &array), S_OK);
  std::vector<IVolume*> found = Elements<IVolume>(array, IID_IVolume);
  EXPECT_EQ(found.size(), 1u);
  if (found.size() == 1) return found[0];
  for (IVolume* v : found) v->Release();
  return nullptr;
}

}  // namespace hosttest
