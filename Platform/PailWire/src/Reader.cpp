// The object reader: byte ranges into caller buffers, completions on the library's threads. The
// series' bookkeeping (first failure, in-flight reads, the done callback) is CReadSeries'.
#include "Internal.h"
#include "TransferSeries.h"

namespace pailwire {

namespace {

// A range handed to a sink: where its next byte goes, and how many it may still take.
struct SinkStream {
  const CCloudInterface::CReadSink* sink;
  std::uint64_t next;
  std::uint64_t left;
  bool overflow = false;
};

std::size_t WriteToSink(char* from, std::size_t size, std::size_t count, void* stream) {
  auto* s = static_cast<SinkStream*>(stream);
  const std::size_t n = size * count;
  if (n > s->left) {
    s->overflow = true;
    return 0;
  }
  if (!s->sink->write(s->sink->user, s->next, from, n)) return 0;
  s->next += n;
  s->left -= n;
  return n;
}

}  // namespace

CS3Result RangedGet(ObjectState& o, void* buffer, std::uint64_t offset, std::uint64_t length,
                    CCloudInterface::RateCallback rate, void* rateUser, const std::function<bool(const HeaderList&)>& accept,
                    const CCloudInterface::CReadSink* sink) {
  if (length == 0) return CS3Result::Success();
  if (!buffer && !(sink && sink->write)) return Failure(0, "InvalidArgument", "a read needs a buffer");
  HttpRequest rq = ObjectRequest("GET", *o.bucket, o.key);
  rq.resumable = true;
  rq.objectData = true;
  rq.rangeOffset = offset;
  rq.rangeLength = length;
  SinkStream stream{sink, offset, length};
  if (buffer) {
    rq.recvBuffer = static_cast<std::uint8_t*>(buffer);
    rq.recvCapacity = length;
  } else {
    rq.writeReply = WriteToSink;
    rq.replyStream = &stream;
    rq.gatherReply = CCloudInterface::CReadSink::kPiece;
  }
  if (accept) rq.acceptReply = [&accept](const HttpResponse& answer) { return accept(answer.captured); };
  rq.rate = rate;
  rq.rateUser = rateUser;
  HttpResponse rs;
  CS3Result r = o.bucket->core->Execute(rq, rs);
  if (rs.refused) return Failure(412, "PreconditionFailed", "the answer is of another version (" + o.key + ")");
  if (!r && r.HttpStatus() == 412 && rs.resumedFrom > 0)
    return Failure(412, r.Code(),
                   "the object changed while it was read: " + std::to_string(rs.resumedFrom) + " of " +
                       std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                       " had arrived when the rest no longer matched their version (" + o.key + ")");
  if (stream.overflow)
    return Failure(416, "LongRead",
                   "the object answered more than the requested range: " + std::to_string(length) +
                       " bytes at offset " + std::to_string(offset) + " (" + o.key + ")");
  if (!r) return r;
  // A range that runs past the end comes back shorter, with 206: the tail of the buffer would
  // hold stale bytes, so it is a failure. A server that ignores the range answers 200 with the
  // whole object, which is right only when that is exactly the range.
  if (rs.received != length || (rs.status == 200 && offset != 0))
    return Failure(416, "ShortRead",
                   "the object ended before the requested range: " + std::to_string(rs.received) + " of " +
                       std::to_string(length) + " bytes at offset " + std::to_string(offset) + " arrived (" + o.key +
                       ")");
  return r;
}

namespace {

// The value an answer's metadata item holds when it is not the one required; empty when it is, or
// when the answer does not carry the item.
std::string OtherValue(const HeaderList& metadata, const std::string& name, const std::string& value) {
  for (const auto& [key, text] : metadata) {
    if (NormaliseName(key) != name) continue;
    const std::string held = DecodeMetadataValue(text);
    return held == value ? std::string() : held;
  }
  return {};
}

struct ReaderState : CReadSeries {
  std::shared_ptr<ObjectState> object;
};

// One ranged GET of the series into a buffer or a sink. An answer whose required metadata item
// holds another value is of another object than the one asked for: it is refused before any of its
// bytes are handed on, and the read fails with 412.
CReadSeries::Outcome ReadRange(ObjectState& object, void* buffer, const CCloudInterface::CReadSink* sink,
                               std::uint64_t offset, std::uint64_t length, CCloudInterface::RateCallback rate,
                               void* user, const CReadSeries::Start& begun) {
  std::string other;
  std::function<bool(const HeaderList&)> accept;
  if (!begun.requiredName.empty())
    accept = [&](const HeaderList& metadata) {
      other = OtherValue(metadata, begun.requiredName, begun.requiredValue);
      return other.empty();
    };
  const CS3Result r = RangedGet(object, buffer, offset, length, rate, user, accept, sink);
  if (!other.empty())
    return {"the object holds " + begun.requiredName + " " + other + ", not " + begun.requiredValue + " (" +
                object.key + ")",
            412, other};
  if (!r) return {r.Message(), r.HttpStatus(), {}, r.TransportReason()};
  return {};
}

class S3Reader : public CSeriesReader<ReaderState> {
 public:
  explicit S3Reader(std::shared_ptr<ObjectState> object) : CSeriesReader(std::make_shared<ReaderState>()) {
    m_state->object = std::move(object);
  }

  void RequireMetadata(const std::string& name, const std::string& value) override {
    m_state->CReadSeries::RequireMetadata(NormaliseName(name), value);
  }

 private:
  bool Post(void* buffer, CCloudInterface::CReadSink sink, std::uint64_t offset, std::uint64_t length, void* user,
            CCloudInterface::RateCallback rate, RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    auto st = m_state;
    const CReadSeries::Start begun = st->Begin();
    WorkPool::Instance().Post([st, buffer, sink, offset, length, user, rate, rangeDone, rangeUser, done, begun] {
      // A reader that has failed reports that failure for every later read without asking the store.
      CReadSeries::Outcome r;
      if (!begun.failed) r = ReadRange(*st->object, buffer, buffer ? nullptr : &sink, offset, length, rate, user, begun);
      st->Complete(r, user, rangeDone, rangeUser, done, [] {});
    });
    return true;
  }
};

}  // namespace

refcnt_ptr<CCloudInterface::CObjectReader> MakeReader(std::shared_ptr<ObjectState> object) {
  auto* r = new (std::nothrow) S3Reader(std::move(object));
  return r ? refcnt_ptr<CCloudInterface::CObjectReader>(r) : refcnt_ptr<CCloudInterface::CObjectReader>();
}

}  // namespace pailwire
