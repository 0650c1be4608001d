/*
 * Turns a decoded chunk record into a feed event by moving its texts.
 */
#include "FeedEvent.h"

#include <utility>

// Ask the record's IsEvent before this, since its moved-from texts are unspecified afterwards; an
// empty eventTime carries over as IsEmpty.
CFeedEvent::CFeedEvent(CAvroRecord&& record)
    : eventTime(std::move(record.eventTime)),
      eventType(std::move(record.eventType)),
      etag(std::move(record.etag)),
      blobTier(std::move(record.blobTier)),
      subject(std::move(record.subject)),
      contentLength(record.contentLength) {}
