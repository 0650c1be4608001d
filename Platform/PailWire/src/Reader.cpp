// The object reader: byte ranges into caller buffers, completions on the library's threads. The
// series' bookkeeping (first failure, in-flight reads, the done callback) is CReadSeries'.
#include "Internal.h"
#include "TransferSeries.h"

namespace pailwire {

CS3Result RangedGet(ObjectState& o, void* buffer, std::uint64_t offset, std::uint64_t length,
                    CCloudInterface::RateCallback rate, void* rateUser, HeaderList* metadata) {
  if (length == 0) return CS3Result::Success();
  if (!buffer) return Failure(0, "InvalidArgument", "a read needs a buffer");
  HttpRequest rq = ObjectRequest("GET", *o.bucket, o.key);
  rq.resumable = true;
  rq.rangeOffset = offset;
  rq.rangeLength = length;
  rq.recvBuffer = static_cast<std::uint8_t*>(buffer);
  rq.recvCapacity = length;
  rq.rate = rate;
  rq.rateUser = rateUser;
  HttpResponse rs;
  CS3Result r = o.bucket->core->Execute(rq, rs);
  if (!r && r.HttpStatus() == 412 && rs.resumedFrom > 0)
    return Failure(412, r.Code(),
                   "the object changed while it was read: " + std::to_string(rs.resumedFrom) + " of " +
                       std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                       " had arrived when the rest no longer matched their version (" + o.key + ")");
  if (!r) return r;
  if (metadata) *metadata = std::move(rs.captured);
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

// A ranged GET checked against the required metadata item, as the series records it.
CReadSeries::Outcome ReadRange(const ObjectState& object, const CS3Result& r, const HeaderList& metadata,
                               const CReadSeries::Start& begun) {
  if (!r) return {r.Message(), r.HttpStatus()};
  if (begun.requiredName.empty()) return {};
  std::string other = OtherValue(metadata, begun.requiredName, begun.requiredValue);
  if (other.empty()) return {};
  // The answer is of another object than the one asked for: its bytes must not count.
  return {"the object holds " + begun.requiredName + " " + other + ", not " + begun.requiredValue + " (" +
              object.key + ")",
          412, other};
}

class S3Reader : public CSeriesReader<ReaderState> {
 public:
  explicit S3Reader(std::shared_ptr<ObjectState> object) : CSeriesReader(std::make_shared<ReaderState>()) {
    m_state->object = std::move(object);
  }

  void RequireMetadata(const std::string& name, const std::string& value) override {
    m_state->CReadSeries::RequireMetadata(NormaliseName(name), value);
  }

  bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user, CCloudInterface::RateCallback rate,
                 RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    auto st = m_state;
    const CReadSeries::Start begun = st->Begin();
    WorkPool::Instance().Post([st, buffer, offset, length, user, rate, rangeDone, rangeUser, done, begun] {
      // A reader that has failed reports that failure for every later read without asking the store.
      CReadSeries::Outcome r;
      if (!begun.failed) {
        HeaderList metadata;
        CS3Result got = RangedGet(*st->object, buffer, offset, length, rate, user,
                                  begun.requiredName.empty() ? nullptr : &metadata);
        r = ReadRange(*st->object, got, metadata, begun);
      }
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
