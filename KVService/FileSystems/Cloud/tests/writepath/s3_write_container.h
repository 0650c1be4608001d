// An S3 object and a container of such objects over moto, for tests that write through the
// write path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "S3TestObject.h"
#include "cloudfs_backend.h"

// The object metadata and the parts of an unfinished upload, which the write path needs beyond
// the transfer helpers.
class CS3WriteObject : public CS3TestObject {
 public:
  explicit CS3WriteObject(refcnt_ptr<CAWSEndpoint::CObject> object) : CS3TestObject(object), m_s3(object) {}

  CStatus GetAttribute(const CString& key, CString& value) override {
    m_s3->GetMetadata(value, key);
    return {};
  }
  CStatus SetAttribute(const CString& key, const CString& value) override {
    m_s3->SetMetadata(key, value);
    return {};
  }
  CStatus ListBlocks(ULONGLONG first, ULONGLONG count, std::map<ULONGLONG, ULONGLONG>& parts) override {
    refcnt_ptr<CCloudList<CAWSEndpoint::CUploadPart>> list;
    CS3Result r = m_s3->ListParts(list);
    if (!r) return CErrorGenMessage(__FILE__, __LINE__, kvcode::StorageCallFailed, CString::FromUtf8(r.Message()));
    if (!list) return {};
    for (auto it = list->begin(); it != list->end(); ++it) {
      const ULONGLONG block = first + it->GetPartNumber() - 1;
      if (block >= first + count) continue;
      refcnt_ptr<CAWSEndpoint::CUploadPart> part;
      m_s3->MakePart(part, it->GetPartNumber(), it->GetSize(), it->GetETag());
      m_s3->AddPart(block, part);
      parts[block] = it->GetSize();
    }
    return {};
  }

 private:
  refcnt_ptr<CAWSEndpoint::CObject> m_s3;
};

class CS3WriteContainer : public CTestContainer {
 public:
  CS3WriteContainer(CSystem* system, std::function<refcnt_ptr<CAWSEndpoint::CObject>(const CString&)> open)
      : CTestContainer(system), m_open(std::move(open)) {}
  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    object = refcnt_ptr<CCloudObject>(new CS3WriteObject(m_open(name)));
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
