// Formatting one replica of a new volume as an S3 bucket: the framework's formatting with the
// S3 file system's code for a write-protected volume and its bucket object limit.
#include "S3Bucket.h"
#include "S3FileSystem.h"

CStatus CS3FileSystem::Format(CArchiveFileSystemOperation& op) {
  static const CFormatRules rules{VolumeWriteProtected, true, u"Bucket Object Count", DefaultBucketObjectCount,
                                  [](CMedium* medium, DWORD count) {
                                    if (auto* bucket = dynamic_cast<CS3Bucket*>(medium)) bucket->SetMaxObjectCount(count);
                                  }};
  return FormatReplica(op, rules);
}
