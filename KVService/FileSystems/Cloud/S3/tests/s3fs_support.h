// What the S3 file system's tests share: a vendor file system with two regions, and a directory
// of endpoints that stands in for the endpoint set, recording the buckets it was asked to make.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KVService/Changer.h"
#include "KVService/System.h"
#include "S3Bucket.h"
#include "S3FileSystem.h"

namespace s3fstest {

class CTestS3FileSystem : public CS3FileSystem {
 public:
  static constexpr const char16_t* TypeName = u"Core S3";
  explicit CTestS3FileSystem(CSystem* system) : CS3FileSystem(system, CString(TypeName)) {}

  CString GetRegisteredTypeName() override { return CString(TypeName); }
  CStatus GetFileSystemInfo(CStatus& status, CVolume*, BYTE*) override { return status; }
  CString GetProviderName() override { return CString(TypeName); }
  CVolumeSetID GetDefaultVolumeSetID(CMedium*) override { return CVolumeSetID(CSystemID(), 1); }
  CRegionMap GetRegionMap() override {
    ++regionRequests;
    CRegionMap map;
    for (const CS3Region& r : regions) map.emplace(r.GetName(), r);
    return map;
  }

  std::vector<CS3Region> regions{CS3Region(CString(u"North"), CString(u"n-1"), CString(u"h")),
                                 CS3Region(CString(u"East"), CString(u"e-2"), CString(u"east.example"))};
  int regionRequests = 0;

  using CS3FileSystem::m_dwBlockSize;
  using CS3FileSystem::m_dwWriteStrategy;
};

class CTestEndpoint : public CChanger {
 public:
  CTestEndpoint(CSystem* system, BYTE number, std::string serial) : CChanger(system, number), serial(std::move(serial)) {}
  std::string serial;
};

// The endpoints of one type, as the endpoint set would answer for them. A bucket medium it
// makes is a CS3Bucket owned by the system, named as asked.
class CTestEndpointDirectory : public CS3EndpointDirectory {
 public:
  explicit CTestEndpointDirectory(CSystem* system) : m_pSystem(system) { CS3FileSystem::SetEndpointDirectory(this); }
  ~CTestEndpointDirectory() override { CS3FileSystem::SetEndpointDirectory(nullptr); }

  CTestEndpoint* Add(const char* serial) {
    endpoints.push_back(std::make_unique<CTestEndpoint>(m_pSystem, BYTE(endpoints.size()), serial));
    return endpoints.back().get();
  }

  CChanger* GetEndpoint(const CString& typeName, const CString& serial) override {
    ++lookups;
    if (typeName != CString(CTestS3FileSystem::TypeName)) return nullptr;
    for (auto& e : endpoints)
      if (serial.IsEmpty() || CString::FromUtf8(e->serial).CompareNoCase(serial) == 0) return e.get();
    return nullptr;
  }
  CStatus CreateBucket(CChanger* endpoint, const CString& name, CMedium*& medium) override {
    created.push_back(name.ToUtf8());
    auto* bucket = new CS3Bucket(m_pSystem, CMediumType(CString(CTestS3FileSystem::TypeName), CMediumType::Cloud));
    bucket->SetIdentity(CIdentity(CIdentity::ByName, name));
    bucket->SetLocation(CMedium::CLocation(endpoint, 0));
    medium = m_pSystem->AdoptMedium(bucket);
    return {};
  }
  CStatus CreateBucket(CChanger* endpoint, const CString& name, DWORD replica, CMedium*& medium) override {
    return CreateBucket(endpoint, name + kv::Format(u"-%2.2d", replica), medium);
  }
  CStatus GetSerial(CChanger* changer, CString& serial) override {
    serial = CString::FromUtf8(static_cast<CTestEndpoint*>(changer)->serial);
    return {};
  }

  std::vector<std::unique_ptr<CTestEndpoint>> endpoints;
  std::vector<std::string> created;
  int lookups = 0;

 private:
  CSystem* m_pSystem;
};

}  // namespace s3fstest
