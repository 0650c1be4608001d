// A container of S3 objects over moto, for tests that write through the write path.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "S3Object.h"
#include "cloudfs_backend.h"

class CS3WriteContainer : public CTestContainer {
 public:
  CS3WriteContainer(CSystem* system, std::function<refcnt_ptr<CAWSEndpoint::CObject>(const CString&)> open)
      : CTestContainer(system), m_open(std::move(open)) {}
  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    object = refcnt_ptr<CCloudObject>(new CS3Object(m_open(name)));
    return {};
  }

 private:
  std::function<refcnt_ptr<CAWSEndpoint::CObject>(const CString&)> m_open;
};

// A metadata item of a stored object, read with a fresh head request.
inline CString StoredMetadata(const refcnt_ptr<CAWSEndpoint::CObject>& object, const char16_t* name) {
  EXPECT_TRUE(bool(object->Head()));
  CString value;
  object->GetMetadata(value, CString(name));
  return value;
}
