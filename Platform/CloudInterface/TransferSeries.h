// The bookkeeping every store's object reader and writer keeps over a series of transfers: which
// transfers are in flight, the first failure, and when the series' last callback is due. The
// requests themselves are the store's; what is decided around them is the same for every store.
// Header-only, as the interfaces beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "CloudInterface.h"

// The state of one reader's reads; a store's reader state derives from it and adds its target.
//
// The first failure is the reader's: every range completion after it reports that failure, even
// for reads that succeeded, because the framework gives up the whole series on the first error.
// The done callback runs exactly once for a series: at the first moment when no read is in flight
// and the reader has failed or was finished. A failure that ends the last read calls it without
// waiting for Finish; a Finish after that finds it done and answers none.
class CReadSeries {
 public:
  using DoneCallback = CCloudInterface::CObjectReader::DoneCallback;
  using RangeCallback = CCloudInterface::CObjectReader::RangeCallback;

  // What one read came to.
  struct Outcome {
    Outcome() = default;
    Outcome(std::string e, long s, std::string o = {}, std::string why = {})
        : error(std::move(e)), status(s), other(std::move(o)), reason(std::move(why)) {}
    std::string error;  // empty: the range arrived whole
    long status = 0;    // the HTTP status of a failure, 0 when none is known
    std::string other;  // the required metadata item's value when the answer held another one
    std::string reason; // why no answer came ("connection refused at HOST"), empty when one did
  };

  // What a read needs to know as it starts.
  struct Start {
    bool failed = false;  // the reader has failed: the read reports that and asks the store nothing
    std::string requiredName;
    std::string requiredValue;
  };

  Start Begin() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_inFlight;
    return {!m_error.empty(), m_requiredName, m_requiredValue};
  }

  // A read that could not be started after Begin: not in flight, and its reason is the reader's.
  void Abandon(const std::string& error) {
    std::lock_guard<std::mutex> g(m_lock);
    --m_inFlight;
    if (m_error.empty()) m_error = error;
  }

  // Records the outcome of a read begun with `user` and `done`, runs its range callback, then
  // `afterRange` (a store's own count of downloads), then the series' done callback when this read
  // was the last one due. No lock is held while any of them runs.
  template <class AfterRange>
  void Complete(const Outcome& r, void* user, RangeCallback rangeDone, void* rangeUser, DoneCallback done,
                AfterRange&& afterRange) {
    std::string error;
    std::uint16_t status;
    void* context;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!r.error.empty() && m_error.empty()) {
        m_error = r.error;
        m_other = r.other;
        m_reason = r.reason;
        m_status = static_cast<std::uint16_t>(r.status);
      }
      error = m_error;
      status = error.empty() ? 200 : m_status;
      context = m_context;
    }
    if (rangeDone) rangeDone(user, rangeUser, error.empty() ? nullptr : error.c_str(), status, context);
    afterRange();
    void* doneUser = nullptr;
    DoneCallback doneCall = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      --m_inFlight;
      if (m_inFlight == 0 && (m_finished || !m_error.empty()) && !m_doneCalled) {
        m_doneCalled = true;
        // Finish's callback once Finish was called, else the one this read was started with.
        doneUser = m_finished ? m_finishUser : user;
        doneCall = m_finished ? m_finishDone : done;
      }
      context = m_context;
    }
    if (doneCall) doneCall(doneUser, context);
  }

  std::optional<std::int32_t> Finish(void* user, DoneCallback done) {
    void* context;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_finished = true;
      if (m_doneCalled) return std::nullopt;
      if (m_inFlight > 0) {
        // The last read in flight runs it.
        m_finishUser = user;
        m_finishDone = done;
        return std::nullopt;
      }
      m_doneCalled = true;
      context = m_context;
    }
    if (!done) return std::nullopt;
    return done(user, context);
  }

  void SetContext(void* context) {
    std::lock_guard<std::mutex> g(m_lock);
    m_context = context;
  }
  bool HasFailed() {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_error.empty();
  }
  std::string ErrorText() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_error;
  }
  // `name` as the store compares metadata names.
  void RequireMetadata(std::string name, std::string value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_requiredName = std::move(name);
    m_requiredValue = std::move(value);
  }
  std::string OtherMetadata() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_other;
  }
  std::string TransportReason() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_reason;
  }

 private:
  std::mutex m_lock;  // never held while a callback runs
  void* m_context = nullptr;
  std::string m_error;
  // A failure's HTTP status; 0 when no answer came, so that a transport failure is never told
  // as an answer the store gave.
  std::uint16_t m_status = 0;
  std::string m_requiredName;
  std::string m_requiredValue;
  std::string m_other;
  std::string m_reason;
  int m_inFlight = 0;
  bool m_finished = false;
  bool m_doneCalled = false;
  void* m_finishUser = nullptr;
  DoneCallback m_finishDone = nullptr;
};

// A store's reader over its state (a CReadSeries with the store's target); the state is shared
// with the reads on the work pool, which may outlive the reader. The store adds Post: one read
// into a buffer, or through the sink when the buffer is null.
template <class State>
class CSeriesReader : public CCloudInterface::CObjectReader {
 public:
  explicit CSeriesReader(std::shared_ptr<State> state) : m_state(std::move(state)) {}

  bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user, CCloudInterface::RateCallback rate,
                 RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    return Post(buffer, {}, offset, length, user, rate, rangeDone, rangeUser, done);
  }
  bool ReadAsyncTo(const CCloudInterface::CReadSink& sink, std::uint64_t offset, std::uint64_t length, void* user,
                   CCloudInterface::RateCallback rate, RangeCallback rangeDone, void* rangeUser,
                   DoneCallback done) override {
    return Post(nullptr, sink, offset, length, user, rate, rangeDone, rangeUser, done);
  }

  void SetContext(void* context) override { m_state->SetContext(context); }
  bool HasFailed() override { return m_state->HasFailed(); }
  std::string ErrorText() override { return m_state->ErrorText(); }
  void RequireMetadata(const std::string& name, const std::string& value) override {
    m_state->RequireMetadata(name, value);
  }
  std::string OtherMetadata() override { return m_state->OtherMetadata(); }
  std::string TransportReason() override { return m_state->TransportReason(); }
  std::optional<std::int32_t> Finish(void* user, DoneCallback done) override { return m_state->Finish(user, done); }

 protected:
  virtual bool Post(void* buffer, CCloudInterface::CReadSink sink, std::uint64_t offset, std::uint64_t length,
                    void* user, CCloudInterface::RateCallback rate, RangeCallback rangeDone, void* rangeUser,
                    DoneCallback done) = 0;

  std::shared_ptr<State> m_state;
};

// The state of one writer's uploads of numbered blocks and its commit; a store's writer state
// derives from it. After the first recorded failure the writer takes no more blocks and commits
// nothing: the object would be committed with a hole. A commit asked for while blocks are still
// uploading is started by the last of them, so the caller never has to wait for its own blocks.
// The lock guards the derived state's fields too; it is never held while a callback runs.
struct CBlockSeries {
  // What a commit was asked with, kept for the block that ends up starting it.
  struct CommitArgs {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    void* user = nullptr;
    CCloudInterface::CObjectWriter::BackgroundStart start = nullptr;
    CCloudInterface::CObjectWriter::BackgroundCompletion finished = nullptr;
    std::uint32_t v1 = 0, v2 = 0;
  };

  // What a block that has been reported leaves to do.
  struct BlockEnd {
    bool last = false;    // no block is in flight and the series is over: its completion is due
    bool commit = false;  // ... and that completion is the commit
    std::string error;    // the writer's failure, empty while none
    void* context = nullptr;
  };

  enum class CommitStart { kRefused, kByLastBlock, kNow };

  // The first failure is the writer's; call with the lock held.
  void RecordLocked(const std::string& failure) {
    if (!failure.empty() && error.empty()) error = failure;
  }

  void* Context() {
    std::lock_guard<std::mutex> g(lock);
    return context;
  }

  // A block whose callback has returned: until then it counts as in flight, so the series'
  // completion, which may let the caller's records go, never overtakes a block callback.
  BlockEnd EndBlock() {
    std::lock_guard<std::mutex> g(lock);
    --inFlight;
    BlockEnd end;
    end.error = error;
    end.last = inFlight == 0 && (!error.empty() || commitRequested);
    end.commit = end.last && error.empty();
    end.context = context;
    return end;
  }

  CommitStart RequestCommit() {
    std::lock_guard<std::mutex> g(lock);
    if (!error.empty()) return CommitStart::kRefused;
    commitRequested = true;
    return inFlight > 0 ? CommitStart::kByLastBlock : CommitStart::kNow;
  }

  std::mutex lock;
  void* context = nullptr;
  std::string error;
  int inFlight = 0;
  bool commitRequested = false;
};
