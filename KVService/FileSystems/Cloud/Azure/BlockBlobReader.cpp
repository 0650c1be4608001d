// The block blob reader: byte ranges of one blob into the caller's buffers, each read a request of
// its own on the work pool, its bytes streamed through a throttled buffer over the caller's memory.
// A range inside the blob's first bytes, when the facade read them with its properties, is taken
// from those bytes instead (still on the work pool, still through the buffer).
//
// The series' bookkeeping (first failure, in-flight reads, the done callback) is CReadSeries'. A
// read the blob ends inside is a failure: the tail of the caller's buffer would hold stale bytes,
// and the restore would write them out as file data.
//
// A metadata item the reads require is looked for in each answer's own metadata (or, for bytes
// that came with the properties, in the metadata that came with them): an answer of another
// version of the blob fails its read before any of its bytes are handed on.
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "BlockTransfer.h"
#include "Http/Http.h"
#include "ThrottledBuffer.h"
#include "TransferSeries.h"

namespace blobgate {

namespace {

struct ReaderState : CReadSeries {
  CBlobTarget target;
};

using ReadOutcome = CReadSeries::Outcome;

// The item's value in the metadata when it is not the one required; empty when it is, or when the
// metadata do not carry it.
std::string OtherValue(const azstore::Metadata& metadata, const std::string& name, const std::string& value) {
  auto it = metadata.find(name);
  return it == metadata.end() || it->second == value ? std::string() : it->second;
}

// A range handed to a sink, paced by the caller's rate callback: where its next byte goes, and
// how many it may still take.
struct SinkStream {
  const CCloudInterface::CReadSink* sink;
  std::uint64_t next;
  std::uint64_t left;
  CCloudInterface::RateCallback rate;
  void* user;
  std::string* overflow;

  static std::size_t Write(char* from, std::size_t size, std::size_t count, void* stream) {
    auto* s = static_cast<SinkStream*>(stream);
    const std::size_t n = size * count;
    if (n > s->left) {
      *s->overflow = CThrottledBuffer::kOverflowText;
      return 0;
    }
    if (s->rate) s->rate(s->user, n, 0);
    if (!s->sink->write(s->sink->user, s->next, from, n)) return 0;
    s->next += n;
    s->left -= n;
    return n;
  }
};

// One range of the series into a buffer or a sink. An answer whose required metadata item holds
// another value is of another version of the blob: it is refused before any of its bytes are
// handed on, and the read fails with 412.
ReadOutcome ReadRange(const CBlobTarget& t, void* buffer, const CCloudInterface::CReadSink* sink, std::uint64_t offset,
                      std::uint64_t length, CCloudInterface::RateCallback rate, void* user,
                      const std::string& requiredName, const std::string& requiredValue) {
  // The service reads to the blob's end for a length of 0; a read of nothing asks for nothing.
  if (length == 0) return {};
  if (!buffer && !(sink && sink->write)) return {"a read needs a buffer", 0};
  std::string other;
  std::string overflow;
  CThrottledBuffer into(static_cast<std::uint8_t*>(buffer), buffer ? length : 0, CThrottledBuffer::kWrite, rate, {},
                        user, &overflow);
  SinkStream stream{sink, offset, length, rate, user, &overflow};
  azstore::Download d;
  d.write = buffer ? CThrottledBuffer::WriteCallback : SinkStream::Write;
  d.stream = buffer ? static_cast<void*>(&into) : static_cast<void*>(&stream);
  d.gather = buffer ? 0 : CCloudInterface::CReadSink::kPiece;
  if (!requiredName.empty())
    d.accept = [&](const azstore::Metadata& metadata) {
      other = OtherValue(metadata, requiredName, requiredValue);
      return other.empty();
    };
  std::uint64_t received = 0;
  std::optional<ReadOutcome> failure;
  try {
    const auto& first = t.beginning;
    if (first && offset <= first->size() && length <= first->size() - offset) {
      // The bytes came with the blob's properties: they go on as a reply would, once the metadata
      // that came with them pass.
      auto* from = const_cast<char*>(reinterpret_cast<const char*>(first->data() + offset));
      if (!d.accept || d.accept(t.metadata ? t.metadata() : azstore::Metadata()))
        received = d.write(from, 1, std::size_t(length), d.stream);
    } else {
      received = t.client->GetRange(t.container, t.blob, offset, length, d, nullptr, nullptr);
    }
  } catch (const azstore::StorageError& e) {
    failure = {e.what(), e.Status(), {}, e.AnswerReason()};
  } catch (const std::exception& e) {
    failure = {e.what(), 0};
  }
  if (!other.empty())
    return {"the blob holds " + requiredName + " " + other + ", not " + requiredValue + " (" + t.blob + ")", 412,
            other};
  // More than was asked for: the buffer refused it, the download itself went well.
  if (!overflow.empty()) return {overflow, 200};
  if (failure) return *failure;
  if (received != length)
    return {"the blob ended before the requested range: " + std::to_string(received) + " of " +
                std::to_string(length) + " bytes at offset " + std::to_string(offset) + " arrived (" + t.blob + ")",
            416};
  return {};
}

class BlockBlobReader : public CSeriesReader<ReaderState> {
 public:
  explicit BlockBlobReader(CBlobTarget target) : CSeriesReader(std::make_shared<ReaderState>()) {
    m_state->target = std::move(target);
  }

 private:
  bool Post(void* buffer, CCloudInterface::CReadSink sink, std::uint64_t offset, std::uint64_t length, void* user,
            CCloudInterface::RateCallback rate, RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    auto st = m_state;
    const CReadSeries::Start begun = st->Begin();
    CInFlightStart downloading(st->target.counts->downloads);
    try {
      http::WorkPool::Instance().Post([st, buffer, sink, offset, length, user, rate, rangeDone, rangeUser, done, begun] {
        const ReadOutcome r = begun.failed ? ReadOutcome{}
                                           : ReadRange(st->target, buffer, buffer ? nullptr : &sink, offset, length,
                                                       rate, user, begun.requiredName, begun.requiredValue);
        // The container's count goes down only after the range callback: a caller waiting to start
        // more reads is released after it has heard of this one.
        st->Complete(r, user, rangeDone, rangeUser, done, [&] { st->target.counts->downloads.Lower(); });
      });
    } catch (const std::exception& e) {
      st->Abandon(e.what());
      return false;
    }
    downloading.Started();
    return true;
  }
};

}  // namespace

refcnt_ptr<CCloudInterface::CObjectReader> NewBlockBlobReader(CBlobTarget target) {
  auto* r = new (std::nothrow) BlockBlobReader(std::move(target));
  return r ? refcnt_ptr<CCloudInterface::CObjectReader>(r) : refcnt_ptr<CCloudInterface::CObjectReader>();
}

}  // namespace blobgate
