// The plug-in of the maker's own S3 service. Each of its buckets names the type of another file
// system registered with the service, whose media-size answers it borrows; the file system keeps
// that remote type, empty until a bucket is recognised.
// The plug-in header first: the factory header in it must come before the classes it names.
#include "S3PlugIn.h"

#include <memory>

#include "CloudContainer.h"
#include "KVService/Changer.h"
#include "KVService/EventLog.h"

namespace {

const CString g_strTypeName(u"Korvane");
const CString g_strDisplayName(u"Korvane (S3)");

class CKorvaneS3FileSystem;
class CKorvaneS3Bucket;

struct KorvaneS3 {
  static const CString& TypeName() { return g_strTypeName; }
  static const CString& DisplayName() { return g_strDisplayName; }
  static constexpr DWORD VolumeSetNumber = 8;
  static constexpr DWORD BaseFlags = s3plugin::FlagsBase;
  static constexpr bool WritableRule = false;
  static constexpr bool SecuritySupported = false;
  static CS3FileSystem::CRegionMap Regions() { return {}; }
  using FileSystem = CKorvaneS3FileSystem;
  using Bucket = CKorvaneS3Bucket;
  using ChangerFactory = CS3EndpointSet;
};

class CKorvaneS3FileSystem : public s3plugin::CVendorFileSystem<KorvaneS3> {
 public:
  static constexpr DWORD RemoteTypeNotRegistered = 0xC0003335;
  static constexpr DWORD NoRemoteType = 0xC0003336;

  explicit CKorvaneS3FileSystem(CSystem* system) : CVendorFileSystem(system), m_strRemoteFileSystem(u"") {}
  ~CKorvaneS3FileSystem() override = default;

  const CString& GetRemoteFileSystemType() const { return m_strRemoteFileSystem; }

  CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override {
    CStatus s = CS3FileSystem::Save(system, node);
    if (s.Succeeded()) s = node.WriteValue(CString(kRemoteFileSystemValue), m_strRemoteFileSystem);
    return s;
  }

  CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override {
    CStatus s = CS3FileSystem::Load(system, node);
    // A file system saved before it kept a remote type has none until a bucket is recognised.
    if (s.Succeeded() && node.HasValue(CString(kRemoteFileSystemValue)))
      s = node.ReadValue(CString(kRemoteFileSystemValue), m_strRemoteFileSystem);
    return s;
  }

  // The media size is the remote type's answer, asked of a file system of that type that works
  // on this one's volume for the length of the question.
  CStatus GetMediaSize(CMedium* medium, CArchiveFileSystemOperation& op, ULONGLONG& blocks, ULONGLONG& bytes,
                       bool& flag) override {
    if (op.GetKind() == kvkind::None) {
      blocks = bytes = 0;
      flag = false;
      return {};
    }
    CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
    std::unique_ptr<CArchiveFileSystem> remote(registry ? registry->Create(m_strRemoteFileSystem, m_pSystem) : nullptr);
    if (!remote)
      return CErrorGenMessage(__FILE__, __LINE__, RemoteTypeNotRegistered,
                              medium ? medium->GetIdentity().AsUserVisibleString() : CString(), m_strRemoteFileSystem);
    remote->LendVolume(GetVolume());
    return remote->GetMediaSize(medium, op, blocks, bytes, flag);
  }

  CStatus RecogniseReplica(CArchiveFileSystemOperation& op) override {
    return RecogniseContainer(static_cast<CCloudFileSystemOperation&>(op), false);
  }
  CStatus RecogniseMedium(CArchiveFileSystemOperation& op) override {
    return RecogniseContainer(static_cast<CCloudFileSystemOperation&>(op), true);
  }

  // The framework's recognition up to the volume id: a bucket of this service always carries
  // one (nothing is adopted or searched for), and its catalogue stays with the remote type, so
  // there is no finalised check and no copy to fetch.
  CStatus RecogniseContainer(CCloudFileSystemOperation& op, bool identify) {
    const DWORD state = op.GetState();
    CStatus result;
    if (state > 2)
      return EndRecognition(op, identify, RecognitionEnd::Recognised,
                            CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"0x%X", state)));
    if (state == 0) {
      const RecognitionEnd end = BeginRecognition(op, identify, false, result);
      return EndRecognition(op, identify, end, result);
    }
    if (op.m_statusStep.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
    if (state == 1) {
      const RecognitionEnd end = RecogniseBlockSize(op, identify, false, result);
      return EndRecognition(op, identify, end, result);
    }
    CCloudContainer* container = RecognitionContainer(op);
    if (!container)
      return EndRecognition(op, identify, RecognitionEnd::Recognised,
                            CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium,
                                             kv::Format(u"%u", op.GetReplica())));
    if (identify) {
      result = RecogniseAnchorPoint(op);
      m_strRemoteFileSystem = container->GetAttribute(CString(kRemoteFileSystemKey));
      if (result.Failed()) return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
      if (m_strRemoteFileSystem.IsEmpty()) {
        CEventLog::LogMessage(NoRemoteType, EndpointSerial(container), container->GetName());
        return EndRecognition(op, identify, RecognitionEnd::NotRecognised, result);
      }
    }
    if (!RecogniseVolumeID(op, identify, result))
      return EndRecognition(op, identify, RecognitionEnd::NotRecognised, result);
    return EndRecognition(op, identify, RecognitionEnd::Recognised, result);
  }

 private:
  static constexpr const char16_t* kRemoteFileSystemValue = u"RemoteFileSystem";
  static constexpr const char16_t* kRemoteFileSystemKey = u"Korvane_RemoteFileSystem";

  static CString EndpointSerial(CMedium* medium) {
    CString serial;
    CChanger* endpoint = medium->GetLocation().pChanger;
    CS3EndpointDirectory* directory = GetEndpointDirectory();
    if (endpoint && directory) directory->GetSerial(endpoint, serial).Discard();
    return serial;
  }

  CString m_strRemoteFileSystem;
};

// Buckets of this service are read and written in 512-byte blocks unless they say otherwise.
class CKorvaneS3Bucket : public s3plugin::CVendorBucket<KorvaneS3> {
 public:
  using CVendorBucket::CVendorBucket;
  DWORD GetDefaultBlockSize() override { return 512; }
};

}  // namespace

S3PLUGIN_EXPORT DWORD RegisterFactory0728() { return s3plugin::Register<KorvaneS3>(); }
