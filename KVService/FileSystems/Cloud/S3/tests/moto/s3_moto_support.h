// What the S3 core's tests against moto share: a bucket medium attached to the fixture's bucket,
// and a record of the library's request lines to count what reached the service.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KvTestSystem.h"
#include "S3Bucket.h"
#include "StorageStatus.h"
#include "moto_fixture.h"

namespace s3test {

// Request lines of the S3 library while it lives.
class RequestLog {
 public:
  RequestLog() { CAWSLogger::SetLogFunction(&RequestLog::Add, this); }
  ~RequestLog() { CAWSLogger::SetLogFunction(nullptr, nullptr); }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void Add(void* self, const char* text) {
    auto* log = static_cast<RequestLog*>(self);
    std::lock_guard<std::mutex> g(log->m_lock);
    log->m_lines.emplace_back(text);
  }
  std::mutex m_lock;
  std::vector<std::string> m_lines;
};

inline std::vector<std::string> Inserts(const CStatus& s) {
  std::vector<std::string> out;
  if (s.GetError())
    for (const auto& i : s.GetError()->GetInserts()) out.push_back(i.ToUtf8());
  return out;
}

// A fresh moto bucket mounted as a CS3Bucket.
class S3MotoTest : public pwtest::MotoTest {
 protected:
  void SetUp() override {
    pwtest::MotoTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    medium = std::make_unique<CS3Bucket>(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    medium->Attach(bucket);
  }
  void TearDown() override {
    medium.reset();
    pwtest::MotoTest::TearDown();
  }
  // A bucket medium over a new handle of the fixture's bucket: nothing cached.
  std::unique_ptr<CS3Bucket> Remount() {
    refcnt_ptr<CAWSEndpoint::CBucket> handle;
    endpoint->NewBucket(handle);
    handle->Bind(CString::FromUtf8(bucketName), CString());
    auto m = std::make_unique<CS3Bucket>(&system.System(), CMediumType(CString(u"Core S3"), CMediumType::Cloud));
    m->Attach(handle);
    return m;
  }
  refcnt_ptr<CCloudObject> Open(const char16_t* name) {
    refcnt_ptr<CCloudObject> o;
    CStatus s = medium->CreateObject(CString(name), o);
    EXPECT_FALSE(s.Failed());
    return o;
  }

  KvTestSystem system;
  std::unique_ptr<CS3Bucket> medium;
};

}  // namespace s3test
