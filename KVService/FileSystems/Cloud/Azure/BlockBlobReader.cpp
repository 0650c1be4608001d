// The block blob reader: byte ranges of one blob into the caller's buffers, each read a request of
// its own on the work pool, its bytes streamed through a throttled buffer over the caller's memory.
// A range inside the blob's first bytes, when the facade read them with its properties, is taken
// from those bytes instead (still on the work pool, still through the buffer).
//
// The first failure is the reader's: every range completion after it reports that failure, even
// for reads that succeeded, because the framework gives up the whole series on the first error.
// A read the blob ends inside is a failure too: the tail of the caller's buffer would hold stale
// bytes, and the restore would write them out as file data.
//
// The done callback runs exactly once for a series: at the first moment when no read is in flight
// and the reader has failed or was finished. A failure that ends the last read calls it without
// waiting for Finish; a Finish after that finds it done and answers none.
//
// A metadata item the reads require is looked for in each answer's own metadata (or, for bytes
// that came with the properties, in the metadata that came with them): an answer of another
// version of the blob fails its read before any of its bytes are handed on.
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "BlockTransfer.h"
#include "Http/Http.h"
#include "ThrottledBuffer.h"

namespace blobgate {

namespace {

using Reader = CCloudInterface::CObjectReader;

struct ReaderState {
  CBlobTarget target;
  std::mutex lock;  // never held while a callback runs
  std::uint16_t status = 200;
  std::string error;
  void* context = nullptr;
  int inFlight = 0;
  bool finished = false;
  bool doneCalled = false;
  // Finish's own done callback, run by the last read when Finish found reads in flight.
  void* finishUser = nullptr;
  Reader::DoneCallback finishDone = nullptr;
  // The metadata item every answer must hold, and the other value an answer held instead.
  std::string requiredName;
  std::string requiredValue;
  std::string other;
};

struct ReadOutcome {
  ReadOutcome() = default;
  ReadOutcome(std::string e, long s, std::string o = {}) : error(std::move(e)), status(s), other(std::move(o)) {}
  std::string error;  // empty: the range arrived whole
  long status = 0;    // the HTTP status of a failure, 0 when none is known
  std::string other;  // the required item's value when it was another than the one required
};

// The item's value in the metadata when it is not the one required; empty when it is, or when the
// metadata do not carry it.
std::string OtherValue(const azstore::Metadata& metadata, const std::string& name, const std::string& value) {
  auto it = metadata.find(name);
  return it == metadata.end() || it->second == value ? std::string() : it->second;
}

ReadOutcome ReadRange(const CBlobTarget& t, void* buffer, std::uint64_t offset, std::uint64_t length,
                      CCloudInterface::RateCallback rate, void* user, const std::string& requiredName,
                      const std::string& requiredValue) {
  // The service reads to the blob's end for a length of 0; a read of nothing asks for nothing.
  if (length == 0) return {};
  if (!buffer) return {"a read needs a buffer", 0};
  azstore::Metadata metadata;
  const bool checked = !requiredName.empty();
  std::string overflow;
  CThrottledBuffer into(static_cast<std::uint8_t*>(buffer), length, CThrottledBuffer::kWrite, rate, {}, user,
                        &overflow);
  azstore::Download d;
  d.write = CThrottledBuffer::WriteCallback;
  d.stream = &into;
  std::uint64_t received = 0;
  try {
    const auto& first = t.beginning;
    if (first && offset <= first->size() && length <= first->size() - offset) {
      // The bytes came with the blob's properties: they go through the buffer as a reply would.
      auto* from = const_cast<char*>(reinterpret_cast<const char*>(first->data() + offset));
      if (checked && t.metadata) metadata = t.metadata();
      received = CThrottledBuffer::WriteCallback(from, 1, std::size_t(length), &into);
    } else {
      received = t.client->GetRange(t.container, t.blob, offset, length, d, nullptr, checked ? &metadata : nullptr);
    }
  } catch (const azstore::StorageError& e) {
    return {e.what(), e.Status()};
  } catch (const std::exception& e) {
    return {e.what(), 0};
  }
  if (checked) {
    std::string other = OtherValue(metadata, requiredName, requiredValue);
    if (!other.empty())
      return {"the blob holds " + requiredName + " " + other + ", not " + requiredValue + " (" + t.blob + ")", 412,
              other};
  }
  // More than was asked for: the buffer refused it, the download itself went well.
  if (!overflow.empty()) return {overflow, 200};
  if (received != length)
    return {"the blob ended before the requested range: " + std::to_string(received) + " of " +
                std::to_string(length) + " bytes at offset " + std::to_string(offset) + " arrived (" + t.blob + ")",
            416};
  return {};
}

class BlockBlobReader : public Reader {
 public:
  explicit BlockBlobReader(CBlobTarget target) : m_state(std::make_shared<ReaderState>()) {
    m_state->target = std::move(target);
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
    m_state->requiredName = name;
    m_state->requiredValue = value;
  }

  std::string OtherMetadata() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->other;
  }

  bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user, CCloudInterface::RateCallback rate,
                 RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    auto st = m_state;
    bool failed;
    std::string requiredName, requiredValue;
    {
      std::lock_guard<std::mutex> g(st->lock);
      ++st->inFlight;
      failed = !st->error.empty();
      requiredName = st->requiredName;
      requiredValue = st->requiredValue;
    }
    CInFlightStart downloading(st->target.counts->downloads);
    try {
      http::WorkPool::Instance().Post([st, buffer, offset, length, user, rate, rangeDone, rangeUser, done, failed,
                                       requiredName, requiredValue] {
        Complete(st,
                 failed ? ReadOutcome{}
                        : ReadRange(st->target, buffer, offset, length, rate, user, requiredName, requiredValue),
                 user, rangeDone, rangeUser, done);
      });
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(st->lock);
      --st->inFlight;
      if (st->error.empty()) st->error = e.what();
      return false;
    }
    downloading.Started();
    return true;
  }

  std::optional<std::int32_t> Finish(void* user, DoneCallback done) override {
    void* context;
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      m_state->finished = true;
      if (m_state->doneCalled) return std::nullopt;
      if (m_state->inFlight > 0) {
        m_state->finishUser = user;
        m_state->finishDone = done;
        return std::nullopt;
      }
      m_state->doneCalled = true;
      context = m_state->context;
    }
    if (!done) return std::nullopt;
    return done(user, context);
  }

 private:
  // A read that started after the reader failed did not ask the service: it reports the failure.
  static void Complete(const std::shared_ptr<ReaderState>& st, const ReadOutcome& r, void* user,
                       RangeCallback rangeDone, void* rangeUser, DoneCallback done) {
    std::string error;
    std::uint16_t status;
    void* context;
    {
      std::lock_guard<std::mutex> g(st->lock);
      if (!r.error.empty() && st->error.empty()) {
        st->error = r.error;
        st->other = r.other;
        if (r.status != 0) st->status = static_cast<std::uint16_t>(r.status);
      }
      error = st->error;
      status = error.empty() ? 200 : st->status;
      context = st->context;
    }
    if (rangeDone) rangeDone(user, rangeUser, error.empty() ? nullptr : error.c_str(), status, context);
    // Only now: a caller waiting to start more reads is released after it has heard of this one.
    st->target.counts->downloads.Lower();
    void* doneUser = nullptr;
    DoneCallback doneCall = nullptr;
    {
      std::lock_guard<std::mutex> g(st->lock);
      --st->inFlight;
      if (st->inFlight == 0 && (st->finished || !st->error.empty()) && !st->doneCalled) {
        st->doneCalled = true;
        // Finish's callback when Finish was called, else the one this read was started with.
        doneUser = st->finishDone ? st->finishUser : user;
        doneCall = st->finishDone ? st->finishDone : done;
      }
      context = st->context;
    }
    if (doneCall) doneCall(doneUser, context);
  }

  std::shared_ptr<ReaderState> m_state;
};

}  // namespace

refcnt_ptr<CCloudInterface::CObjectReader> NewBlockBlobReader(CBlobTarget target) {
  auto* r = new (std::nothrow) BlockBlobReader(std::move(target));
  return r ? refcnt_ptr<CCloudInterface::CObjectReader>(r) : refcnt_ptr<CCloudInterface::CObjectReader>();
}

}  // namespace blobgate
