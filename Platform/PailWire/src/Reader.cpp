// The object reader: byte ranges into caller buffers, completions on the library's threads.
//
// The done callback runs exactly once for a series: at the first moment when no read is in
// flight and the reader has failed or was finished. A failure that ends the last read calls it
// without waiting for Finish; a Finish after that finds it done and answers none.
#include "Internal.h"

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

struct ReaderState {
  std::shared_ptr<ObjectState> object;
  std::mutex lock;
  void* context = nullptr;
  std::string error;
  std::uint16_t status = 200;
  // The metadata item every answer must hold (normalised name, value), and the other value an
  // answer held instead.
  std::string requiredName;
  std::string requiredValue;
  std::string other;
  int inFlight = 0;
  bool finished = false;
  bool doneCalled = false;
  void* finishUser = nullptr;
  CCloudInterface::CObjectReader::DoneCallback finishDone = nullptr;
};

class S3Reader : public CCloudInterface::CObjectReader {
 public:
  explicit S3Reader(std::shared_ptr<ObjectState> object) : m_state(std::make_shared<ReaderState>()) {
    m_state->object = std::move(object);
  }

  void SetContext(void* context) override {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->context = context;
  }

  bool HasFailed() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return !m_state->error.empty();
  }

  std::string ErrorText() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->error;
  }

  void RequireMetadata(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->requiredName = NormaliseName(name);
    m_state->requiredValue = value;
  }

  std::string OtherMetadata() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->other;
  }

  bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user, CCloudInterface::RateCallback rate,
                 RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    bool failed;
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      ++m_state->inFlight;
      failed = !m_state->error.empty();
    }
    auto st = m_state;
    WorkPool::Instance().Post([st, buffer, offset, length, user, rate, rangeDone, rangeUser, done, failed] {
      std::string requiredName, requiredValue;
      {
        std::lock_guard<std::mutex> g(st->lock);
        requiredName = st->requiredName;
        requiredValue = st->requiredValue;
      }
      // A reader that has failed reports that failure for every later read without asking the store.
      HeaderList metadata;
      CS3Result r = failed ? CS3Result()
                           : RangedGet(*st->object, buffer, offset, length, rate, user,
                                       requiredName.empty() ? nullptr : &metadata);
      std::string other;
      if (r && !requiredName.empty()) other = OtherValue(metadata, requiredName, requiredValue);
      std::string error;
      std::uint16_t status = 200;
      void* context;
      {
        std::lock_guard<std::mutex> g(st->lock);
        if (!other.empty() && st->error.empty()) {
          // The answer is of another object than the one asked for: its bytes must not count.
          st->other = other;
          st->error = "the object holds " + requiredName + " " + other + ", not " + requiredValue + " (" +
                      st->object->key + ")";
          st->status = 412;
        }
        if (!r && st->error.empty()) {
          st->error = r.Message();
          if (r.HttpStatus() != 0) st->status = r.HttpStatus();
        }
        error = st->error;
        status = error.empty() ? 200 : st->status;
        context = st->context;
      }
      if (rangeDone) rangeDone(user, rangeUser, error.empty() ? nullptr : error.c_str(), status, context);
      void* doneUser = nullptr;
      DoneCallback doneCall = nullptr;
      {
        std::lock_guard<std::mutex> g(st->lock);
        --st->inFlight;
        if (st->inFlight == 0 && (st->finished || !st->error.empty()) && !st->doneCalled) {
          st->doneCalled = true;
          doneUser = st->finished ? st->finishUser : user;
          doneCall = st->finished ? st->finishDone : done;
        }
        context = st->context;
      }
      if (doneCall) doneCall(doneUser, context);
    });
    return true;
  }

  std::optional<std::int32_t> Finish(void* user, DoneCallback done) override {
    void* context;
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      m_state->finished = true;
      if (m_state->doneCalled || m_state->inFlight > 0) {
        if (!m_state->doneCalled) {
          m_state->finishUser = user;
          m_state->finishDone = done;
        }
        return std::nullopt;
      }
      m_state->doneCalled = true;
      context = m_state->context;
    }
    if (!done) return std::nullopt;
    return done(user, context);
  }

 private:
  std::shared_ptr<ReaderState> m_state;
};

}  // namespace

refcnt_ptr<CCloudInterface::CObjectReader> MakeReader(std::shared_ptr<ObjectState> object) {
  auto* r = new (std::nothrow) S3Reader(std::move(object));
  return r ? refcnt_ptr<CCloudInterface::CObjectReader>(r) : refcnt_ptr<CCloudInterface::CObjectReader>();
}

}  // namespace pailwire
