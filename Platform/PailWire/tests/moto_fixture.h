// Shared set-up of the tests that talk to moto: an endpoint over $KV_MOTO_ENDPOINT, a fresh
// bucket per test, and small waiting helpers for callbacks that arrive on the library's threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PailWire/PailWire.h"
// The waiting and test-data helpers every store's tests share.
#include "../../../KVService/FileSystems/Cloud/tests/conformance_support.h"

namespace pwtest {

// Host and port of $KV_MOTO_ENDPOINT, empty when it is not set.
std::string MotoHost();
CAWSEndpointConfig MotoConfig(const std::string& host = MotoHost());
std::string UniqueBucketName(const std::string& stem);
// Writes one endpoint of a provider into the registry as an administrator configures it: the
// provider's "Type Name" and the endpoint's host, keys (testing/testing), region us-east-1,
// serial, plain HTTP and the short retry waits of MotoConfig; under the providers of the S3 plug-ins unless another registry key of
// the access library is named ("Bucket Providers").
void WriteProviderEndpoint(const std::u16string& provider, const std::u16string& endpoint,
                           const std::u16string& typeName, const std::string& host, const std::string& serial,
                           const std::u16string& registry = u"Providers");
using conformance::RandomBytes;
// A handle of the bucket `name` through `on`, past any plug-in.
refcnt_ptr<CAWSEndpoint::CBucket> BucketHandle(CAWSEndpoint& on, const std::string& name);
// Deletes the bucket `name` with every object in it, through its handle `bucket` of `on`.
void RemoveBucket(CAWSEndpoint& on, CAWSEndpoint::CBucket& bucket, const std::string& name);
// Starts a process and answers its pid; its standard output is read by ReadLine.
struct Child {
  int pid = -1;
  int out = -1;
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  std::string ReadLine(int timeoutMs);
  void Stop();
  ~Child() { Stop(); }
};
int FreePort();
bool WaitForPort(int port, int timeoutMs);

// fault_proxy.py in front of a server (moto by default): Start answers false when the proxy did
// not come up; Mode sends one of its control texts ("pass", "fail400", ...).
class FaultProxy {
 public:
  bool Start(const std::string& target = MotoHost());
  void Stop() { m_child.Stop(); }
  int Port() const { return m_port; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string Mode(const std::string& text) { return Control("/__mode", text); }
  // A control request ("/__mode", "/__stats") and its answer's body.
  std::string Control(const std::string& path, const std::string& body = std::string());

 private:
  Child m_child;
  int m_port = 0;
};

using conformance::Latch;

// A fresh bucket on moto for each test, removed with its objects afterwards.
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void Configure(CAWSEndpointConfig&) {}
  refcnt_ptr<CAWSEndpoint::CObject> Object(const std::string& key);
  void Put(const std::string& key, const std::vector<std::uint8_t>& data);
  void PutText(const std::string& key, const std::string& text) {
    Put(key, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  std::shared_ptr<CAWSEndpoint> endpoint;
  refcnt_ptr<CAWSEndpoint::CBucket> bucket;
  std::string bucketName;
};

}  // namespace pwtest
