// What the plug-in tests share: the six plug-ins as the service sees them (library, type name and
// the classes each registered name must make), and loading them through the service's loader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

// The factory header first: it declares the service classes it names before they are defined.
#include "KVService/Factory.h"
#include "KVService/Changer.h"
#include "KVService/FileSystem.h"
#include "KVService/Medium.h"
#include "S3Bucket.h"
#include "S3FileSystem.h"

namespace plugtest {

struct PlugIn {
  const char* library;
  const char16_t* typeName;
  const char* fileSystemClass;
  const char* bucketClass;
  const char* changerFactoryClass;
};

inline const std::vector<PlugIn>& AllPlugIns() {
  static const std::vector<PlugIn> all = {
      {"libPailPlain.so", u"Core S3", "CGenericS3FileSystem", "CGenericS3Bucket", "CS3EndpointSet"},
      {"libPailSolo.so", u"Bucket", "CSingleBucketS3FileSystem", "CSingleBucketS3Bucket",
       "CSingleBucketS3EndpointSet"},
      {"libPailPrime.so", u"Amazon", "CAmazonS3FileSystem", "CAmazonS3Bucket", "CS3EndpointSet"},
      {"libPailJade.so", u"Wasabi", "CWasabiFileSystem", "CWasabiBucket", "CS3EndpointSet"},
      {"libPailWave.so", u"Lyve", "CLyveCloudFileSystem", "CLyveCloudBucket", "CS3EndpointSet"},
      {"libPailHome.so", u"Korvane", "CKorvaneS3FileSystem", "CKorvaneS3Bucket", "CS3EndpointSet"},
  };
  return all;
}

inline const PlugIn& Find(const char16_t* typeName) {
  for (const PlugIn& p : AllPlugIns())
    if (std::u16string_view(p.typeName) == typeName) return p;
  throw std::runtime_error("no such plug-in");
}

inline std::string PathOf(const PlugIn& p) { return std::string(KV_PLUGIN_DIR) + "/" + p.library; }

inline CStatus Load(const PlugIn& p) { return CPlugInLoader::Load(PathOf(p)); }

inline void LoadAll() {
  for (const PlugIn& p : AllPlugIns()) ASSERT_FALSE(Load(p).Failed()) << p.library;
}

// The unqualified class name of a polymorphic object (the plug-ins keep their classes in an
// anonymous namespace, so the mangled name is searched, not compared).
template <class T>
bool IsClass(T* object, const char* name) {
  if (!object) return false;
  const std::string mangled = typeid(*object).name();
  return mangled.find(std::to_string(std::strlen(name)) + name) != std::string::npos;
}

// A file system of the type made through the service's registry, as the S3 file system it is.
template <class T>
struct Deleter {
  void operator()(T* p) const { delete p; }
};
inline std::unique_ptr<CS3FileSystem> MakeFileSystem(CSystem* system, const char16_t* typeName) {
  CArchiveFileSystem* fs = CFactory<CArchiveFileSystem>::Get().Create(CString(typeName), system);
  auto* s3 = dynamic_cast<CS3FileSystem*>(fs);
  if (!s3) delete fs;
  return std::unique_ptr<CS3FileSystem>(s3);
}

}  // namespace plugtest
