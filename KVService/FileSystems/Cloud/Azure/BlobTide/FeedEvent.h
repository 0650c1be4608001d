// One change event of the blob change feed, as the chunk reader decodes it and the service
// applies it. The texts stay UTF-8 as they come out of the chunk; the accessors convert for the
// callers that work in CString.
#pragma once

#include <cstdint>
#include <string>

#include "Win/CString.h"

// What one decoded chunk record yields. An empty eventTime means that there is no event.
struct CAvroRecord {
  std::uint64_t contentLength = 0;
  std::string subject;
  std::string blobTier;
  std::string etag;
  std::string eventType;
  std::string eventTime;

  bool IsEvent() const { return !eventTime.empty(); }
};

class CFeedEvent {
 public:
  CFeedEvent() = default;
  explicit CFeedEvent(CAvroRecord&& record);

  CString GetEventType() const { return CString::FromUtf8(eventType); }
  CString GetEtag() const { return CString::FromUtf8(etag); }
  CString GetBlobTier() const { return CString::FromUtf8(blobTier); }
  CString GetSubject() const { return CString::FromUtf8(subject); }
  bool IsEmpty() const { return eventTime.empty(); }

  std::string eventTime;
  std::string eventType;
  std::string etag;
  std::string blobTier;
  std::string subject;
  std::uint64_t contentLength = 0;
};
