// An object store in memory behind the container and object seams, with a writer that keeps the
// storage library's contract: every request returns at once and reports on a thread of its own,
// the last request of an object (the whole-object upload, or the commit of its parts) reports
// through the background start and completion, and a failed part ends the object with them. Its
// reader answers each byte range on a thread of its own and runs the done callback once, when
// nothing is in flight and the series was finished or has failed. The connection beside it lets
// the tests see its maps.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CloudConnection.h"
#include "cloudfs_backend.h"

// Shared by the containers, objects, writers and readers, which hold plain pointers to it, so it
// must outlive them and their threads. The public mutex guards the data, the counters and the
// gate; threadMutex guards the thread list alone. JoinAll has to run before destruction, because
// destroying a thread that was not joined terminates the process.
struct CMemoryStore {
  struct Object {
    std::vector<BYTE> data;
    std::map<CString, CString> metadata;
  };
  std::mutex mutex;
  // Ordered by name, so Names() returns a sorted list that tests can compare directly.
  std::map<CString, Object> objects;
  // Parts of unfinished multi-part uploads: object name -> block -> data.
  std::map<CString, std::map<ULONGLONG, std::vector<BYTE>>> parts;
  // Looked up when the request passes the gate, not when it is made, so a test can still add a
  // block while the gate is closed.
  std::set<ULONGLONG> failingBlocks;  // uploads of these blocks fail
  int objectUploads = 0;              // whole-object requests
  int partUploads = 0;                // part requests
  // In the order in which the delete threads ran, which need not be the order of the requests;
  // sort before comparing.
  std::vector<CString> deleted;
  // While closed, every upload and read request waits before it reports.
  bool gateOpen = true;
  std::condition_variable gateCv;

  // A thread stays in the list after its work has ended, until JoinAll collects it. Work may
  // itself call Spawn.
  void Spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> g(threadMutex);
    threads.emplace_back(std::move(work));
  }
  // Joins in rounds, because a callback on a joined thread may spawn more work: a listing that
  // deletes an old version adds a delete thread, which the next round picks up. The list is
  // swapped out and joined without threadMutex, or that nested Spawn would deadlock. Open the gate
  // first, or a waiting request is never joined, and do not call this from a spawned thread.
  void JoinAll() {
    for (;;) {
      std::vector<std::thread> batch;
      {
        std::lock_guard<std::mutex> g(threadMutex);
        batch.swap(threads);
      }
      if (batch.empty()) return;
      for (auto& th : batch) th.join();
    }
  }
  // Takes the mutex itself, so the caller must not hold it.
  void WaitGate() {
    std::unique_lock<std::mutex> l(mutex);
    gateCv.wait(l, [&] { return gateOpen; });
  }
  void SetGate(bool open) {
    {
      // The flag changes under the mutex, so a thread that has just found the gate closed cannot
      // miss the notification.
      std::lock_guard<std::mutex> l(mutex);
      gateOpen = open;
    }
    gateCv.notify_all();
  }
  // Returns a copy that later uploads do not touch. A missing object comes back empty, just as a
  // stored one with no data and no metadata does; use Has to tell them apart.
  Object Get(const CString& name) {
    std::lock_guard<std::mutex> l(mutex);
    auto it = objects.find(name);
    return it == objects.end() ? Object() : it->second;
  }
  bool Has(const CString& name) {
    std::lock_guard<std::mutex> l(mutex);
    return objects.count(name) != 0;
  }
  std::vector<CString> Names() {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<CString> out;
    for (auto& [name, object] : objects) out.push_back(name);
    return out;
  }

 private:
  std::mutex threadMutex;
  std::vector<std::thread> threads;
};

// Requests run on store threads that may outlast the writer, so they capture the shared state, the
// store pointer and the name, never the writer itself.
class CMemoryWriter : public CCloudInterface::CObjectWriter {
 public:
  CMemoryWriter(CMemoryStore* store, CString name, std::map<CString, CString>* metadata)
      : m_store(store), m_name(std::move(name)), m_metadata(metadata) {}

  // Call this before the first request: the request threads read the context without taking the
  // state's mutex.
  void SetContext(void* context) override { m_state->context = context; }
  // Uploads the object in one request. An injected failure is looked up by firstBlock and reaches
  // the caller through the callbacks alone; the return value is true in either case.
  bool WriteAsync(std::uint64_t firstBlock, const void* data, std::uint64_t length, const std::uint8_t*, void* user,
                  CCloudInterface::RateCallback, CCloudInterface::ProgressReporter, CompletionCallback completion,
                  void* completionUser, BackgroundStart start, BackgroundCompletion finished, std::uint32_t v1,
                  std::uint32_t v2) override {
    // The bytes are copied before returning, so the caller may reuse its buffer at once, even
    // while the gate holds the request.
    std::vector<BYTE> bytes(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + length);
    // Metadata is taken now; attributes set on the object after this call do not reach this
    // upload.
    auto metadata = *m_metadata;
    auto st = m_state;
    CMemoryStore* store = m_store;
    CString name = m_name;
    m_store->Spawn([=] {
      store->WaitGate();
      const char* e = nullptr;
      {
        std::lock_guard<std::mutex> l(store->mutex);
        ++store->objectUploads;
        if (store->failingBlocks.count(firstBlock))
          e = "injected failure";
        else
          store->objects[name] = CMemoryStore::Object{bytes, metadata};
      }
      // The order is fixed: completion, then start, then finished, which receives the context that
      // start returned. All three run on failure too, so the caller can release what it holds for
      // the object. The store's mutex is free by now, so a callback may use the store.
      completion(user, completionUser, u"upload object", e, st->context);
      CBackgroundOperationContext bg = start(user, name.GetString(), e, st->context);
      finished(user, name, e, std::move(bg), firstBlock, 1, v1, v2);
    });
    return true;
  }
  // Stores one part. Once a part has failed it returns false and calls nothing back for the
  // refused part; the parts already in flight bring the object to its end.
  bool WriteBlockAsync(std::uint64_t block, std::uint64_t firstBlock, std::uint64_t blockCount, const void* data,
                       std::uint64_t length, const std::uint8_t*, void* user, CCloudInterface::RateCallback,
                       CCloudInterface::ProgressReporter, CompletionCallback completion, void* completionUser,
                       BackgroundStart start, BackgroundCompletion finished, std::uint32_t v1,
                       std::uint32_t v2) override {
    {
      std::lock_guard<std::mutex> l(m_state->mutex);
      if (!m_state->error.empty()) return false;
      // Counted before the thread exists, so a part that ends meanwhile cannot take itself for the
      // last one.
      ++m_state->inFlight;
    }
    std::vector<BYTE> bytes(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + length);
    auto st = m_state;
    CMemoryStore* store = m_store;
    CString name = m_name;
    m_store->Spawn([=] {
      store->WaitGate();
      bool failed = false;
      {
        std::lock_guard<std::mutex> l(store->mutex);
        ++store->partUploads;
        failed = store->failingBlocks.count(block) != 0;
        // Parts go into the store, not the writer, so they survive an abandoned upload and a later
        // writer can commit them.
        if (!failed) store->parts[name][block] = bytes;
      }
      std::string error;
      bool last, commit;
      {
        std::lock_guard<std::mutex> l(st->mutex);
        if (failed && st->error.empty()) st->error = "injected failure";
        if (!failed) st->blocks.insert(block);
        // The error belongs to the whole object: if block 8 failed first, block 9 reports that
        // failure as well, although its own bytes were stored.
        error = st->error;
      }
      const char* e = error.empty() ? nullptr : error.c_str();
      completion(user, completionUser, u"upload block", e, st->context);
      // In flight until the callback has returned, as the S3 library's writer counts it.
      {
        std::lock_guard<std::mutex> l(st->mutex);
        --st->inFlight;
        // Read again, because another part may have failed while the callback ran.
        error = st->error;
        // Decided under the lock that lowers the count, so one thread alone ends the object. With
        // blocks 7, 8 and 9 in flight and 7 failed, whichever returns last reports the end. If the
        // callback requested the commit, this part was still counted, so CommitAsync left the
        // commit to this thread.
        last = st->inFlight == 0 && (!st->error.empty() || st->commitRequested);
        commit = last && st->error.empty();
      }
      e = error.empty() ? nullptr : error.c_str();
      if (!last) return;
      // The deferred commit uses the callbacks and numbers given to this part, not those given to
      // CommitAsync, so a caller has to pass the same ones to both.
      if (commit) return Commit(store, st, name, firstBlock, blockCount, user, start, finished, v1, v2);
      CBackgroundOperationContext bg = start(user, name.GetString(), e, st->context);
      finished(user, name, e, std::move(bg), firstBlock, blockCount, v1, v2);
    });
    return true;
  }
  // Puts a block that the store already holds on the commit list without sending it, as a resumed
  // write needs. The part itself is checked only at the commit.
  void AddBlock(std::uint64_t block) override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    m_state->blocks.insert(block);
  }
  // Requests the commit of the parts. It returns false after a failed part, whose own end is
  // reported by the part threads. With parts in flight it only sets the flag and the last part
  // commits; otherwise a thread of its own does, without waiting at the gate.
  bool CommitAsync(std::uint64_t firstBlock, std::uint64_t blockCount, void* user, BackgroundStart start,
                   BackgroundCompletion finished, std::uint32_t v1, std::uint32_t v2) override {
    {
      std::lock_guard<std::mutex> l(m_state->mutex);
      if (!m_state->error.empty()) return false;
      m_state->commitRequested = true;
      // Metadata is copied here rather than with the parts, so attributes set while parts were
      // uploading are still stored.
      m_state->metadata = *m_metadata;
      if (m_state->inFlight > 0) return true;
    }
    auto st = m_state;
    CMemoryStore* store = m_store;
    CString name = m_name;
    m_store->Spawn([=] { Commit(store, st, name, firstBlock, blockCount, user, start, finished, v1, v2); });
    return true;
  }
  // Holds the failure of a part only; errors of a whole-object upload or of the commit go to the
  // finished callback.
  std::string ErrorText() override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    return m_state->error;
  }

 private:
  // The mutex guards everything here except the context, which is set before the requests start.
  struct State {
    std::mutex mutex;
    void* context = nullptr;
    int inFlight = 0;
    bool commitRequested = false;
    std::string error;
    // Blocks uploaded by this writer or named through AddBlock; a commit needs each of its blocks
    // both here and in the store's parts.
    std::set<ULONGLONG> blocks;
    std::map<CString, CString> metadata;
  };
  // Static, because the writer may be gone by now. It calls start before it builds the object and
  // finished after both locks are released.
  static void Commit(CMemoryStore* store, std::shared_ptr<State> st, CString name, std::uint64_t firstBlock,
                     std::uint64_t blockCount, void* user, BackgroundStart start, BackgroundCompletion finished,
                     std::uint32_t v1, std::uint32_t v2) {
    CBackgroundOperationContext bg = start(user, name.GetString(), nullptr, st->context);
    const char* e = nullptr;
    {
      // The store's mutex is taken before the state's. No other code here holds both at once; keep
      // this order if some ever does.
      std::lock_guard<std::mutex> l(store->mutex);
      std::lock_guard<std::mutex> g(st->mutex);
      CMemoryStore::Object object{{}, st->metadata};
      auto& parts = store->parts[name];
      // Joins the parts in block order: first block 7 and count 3 need blocks 7, 8 and 9. A gap
      // ends the loop with an error, leaving the parts and any earlier object of that name as they
      // were.
      for (ULONGLONG b = firstBlock; b < firstBlock + blockCount; ++b) {
        if (!st->blocks.count(b) || !parts.count(b)) {
          e = "a block of the list is not stored";
          break;
        }
        object.data.insert(object.data.end(), parts[b].begin(), parts[b].end());
      }
      if (!e) {
        // The new object replaces an earlier one in a single step under the lock, so a reader sees
        // either the old data or the complete new data.
        store->objects[name] = std::move(object);
        store->parts.erase(name);
      }
    }
    finished(user, name, e, std::move(bg), firstBlock, blockCount, v1, v2);
  }

  CMemoryStore* m_store;
  CString m_name;
  // Points into the CMemoryObject that made the writer; that object must still exist when
  // WriteAsync or CommitAsync copies the map.
  std::map<CString, CString>* m_metadata;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Serves a series of byte ranges that share one error: the first failure sticks and every range
// that ends after it reports it. As with the writer, threads hold the shared state and not the
// reader.
class CMemoryReader : public CCloudInterface::CObjectReader {
 public:
  CMemoryReader(CMemoryStore* store, CString name) : m_store(store), m_name(std::move(name)) {}

  void SetContext(void* context) override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    m_state->context = context;
  }
  bool HasFailed() override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    return !m_state->error.empty();
  }
  std::string ErrorText() override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    return m_state->error;
  }
  // Applies to reads requested afterwards. An object that lacks the item, or has it empty, still
  // passes; only a different, non-empty value fails the read.
  void RequireMetadata(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    m_state->requiredName = CString::FromUtf8(name);
    m_state->requiredValue = CString::FromUtf8(value);
  }
  // The value found in place of the required one: if "1-2" was required and the object holds
  // "1-3", this returns "1-3". Empty when the first failure was of another kind.
  std::string OtherMetadata() override {
    std::lock_guard<std::mutex> l(m_state->mutex);
    return m_state->other.ToUtf8();
  }
  bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user, CCloudInterface::RateCallback,
                 RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    return Read(buffer, {}, offset, length, user, rangeDone, rangeUser, done);
  }
  bool ReadAsyncTo(const CCloudInterface::CReadSink& sink, std::uint64_t offset, std::uint64_t length, void* user,
                   CCloudInterface::RateCallback, RangeCallback rangeDone, void* rangeUser, DoneCallback done) override {
    return Read(nullptr, sink, offset, length, user, rangeDone, rangeUser, done);
  }
  // Common to both read calls: a non-null buffer is filled directly, a null one sends the bytes to
  // the sink. It returns true regardless, and failures arrive through rangeDone.
  bool Read(void* buffer, CCloudInterface::CReadSink sink, std::uint64_t offset, std::uint64_t length, void* user,
            RangeCallback rangeDone, void* rangeUser, DoneCallback done) {
    CString requiredName, requiredValue;
    {
      std::lock_guard<std::mutex> l(m_state->mutex);
      // Counted before the thread starts, so neither Finish nor another range can find the series
      // idle while this one is pending.
      ++m_state->inFlight;
      requiredName = m_state->requiredName;
      requiredValue = m_state->requiredValue;
    }
    auto st = m_state;
    CMemoryStore* store = m_store;
    CString name = m_name;
    m_store->Spawn([=] {
      store->WaitGate();
      std::string error;
      std::uint16_t status = 200;
      CString other;
      std::vector<BYTE> bytes;
      {
        std::lock_guard<std::mutex> l(store->mutex);
        auto it = store->objects.find(name);
        // For a missing object the iterator is a mere placeholder; the first branch below is taken
        // before it could be looked at.
        auto item = it == store->objects.end() ? std::map<CString, CString>::const_iterator()
                                               : it->second.metadata.find(requiredName);
        if (it == store->objects.end()) {
          error = "The specified key does not exist.";
          status = 404;
        } else if (!requiredName.IsEmpty() && item != it->second.metadata.end() && !item->second.IsEmpty() &&
                   item->second != requiredValue) {
          other = item->second;
          error = "another version";
          status = 412;
        } else if (offset + length > it->second.data.size()) {
          // A range has to lie wholly inside the object: of 100 bytes, offset 90 with length 20
          // fails rather than giving the last 10.
          error = "The requested range is not satisfiable.";
          status = 416;
        } else if (buffer) {
          std::copy_n(it->second.data.begin() + std::ptrdiff_t(offset), length, static_cast<BYTE*>(buffer));
        } else {
          // Copied out so that the sink can run without the store's lock.
          bytes.assign(it->second.data.begin() + std::ptrdiff_t(offset),
                       it->second.data.begin() + std::ptrdiff_t(offset + length));
        }
      }
      // Handed on outside the store's lock, as a transport would: a slow sink holds up its own read only.
      if (!buffer && error.empty() && length && !sink.write(sink.user, offset, bytes.data(), bytes.size())) {
        error = "the sink refused the bytes";
        // The request itself succeeded and only the receiver refused the bytes, so the status
        // stays 200 and the error text alone marks the failure.
        status = 200;
      }
      void* context;
      {
        std::lock_guard<std::mutex> l(st->mutex);
        if (!error.empty() && st->error.empty()) {
          // Text, status and other value are kept together from the first failure, so they
          // describe the same event.
          st->error = error;
          st->status = status;
          st->other = other;
        }
        error = st->error;
        status = error.empty() ? 200 : st->status;
        context = st->context;
      }
      // Runs while the range still counts as in flight, so the done callback cannot overtake any
      // range callback.
      rangeDone(user, rangeUser, error.empty() ? nullptr : error.c_str(), status, context);
      void* doneUser = nullptr;
      DoneCallback doneCall = nullptr;
      {
        std::lock_guard<std::mutex> l(st->mutex);
        // An idle moment between two reads does not end the series: it takes Finish or an error as
        // well. The doneCalled flag matters after a failure, when a further read could bring the
        // count to zero a second time.
        if (--st->inFlight == 0 && (st->finished || !st->error.empty()) && !st->doneCalled) {
          st->doneCalled = true;
          // After Finish its own callback and user are used; a series that fails before Finish
          // ends through those of the read that came last.
          doneUser = st->finished ? st->finishUser : user;
          doneCall = st->finished ? st->finishDone : done;
        }
      }
      // Called without the lock, because the callback may ask the reader for its error text, which
      // locks the same mutex.
      if (doneCall) doneCall(doneUser, context);
    });
    return true;
  }
  // Declares that no more ranges follow. If nothing is in flight, done runs here on the caller's
  // thread and its result is returned. An empty result means that the last range will call it,
  // that the series already ended through a failed read, or that done was null.
  std::optional<std::int32_t> Finish(void* user, DoneCallback done) override {
    void* context;
    {
      std::lock_guard<std::mutex> l(m_state->mutex);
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
    return done ? std::optional<std::int32_t>(done(user, context)) : std::nullopt;
  }

 private:
  struct State {
    std::mutex mutex;
    void* context = nullptr;
    std::string error;
    std::uint16_t status = 200;
    int inFlight = 0;
    bool finished = false;
    bool doneCalled = false;
    void* finishUser = nullptr;
    DoneCallback finishDone = nullptr;
    CString requiredName;
    CString requiredValue;
    CString other;
  };
  CMemoryStore* m_store;
  CString m_name;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A handle to one name, which need not exist in the store. Attributes live in the handle and reach
// the store only with an upload made by its writer.
class CMemoryObject : public CCloudObject {
 public:
  CMemoryObject(CMemoryStore* store, CString name) : m_store(store), m_name(std::move(name)) {}

  CString GetName() override { return m_name; }
  CStatus Exists(bool& exists) override {
    exists = m_store->Has(m_name);
    return {};
  }
  CStatus GetAttribute(const CString& key, CString& value) override {
    // The first read loads the stored metadata into the handle, as the providers do.
    if (!m_loaded) {
      // emplace keeps a value that SetAttribute placed before the first read, so stored metadata
      // never overwrites a pending change. The load happens once; a new handle is needed to see
      // metadata stored later.
      for (auto& [k, v] : m_store->Get(m_name).metadata) m_metadata.emplace(k, v);
      m_loaded = true;
    }
    auto it = m_metadata.find(key);
    // An absent key gives an empty string and success, not an error.
    value = it == m_metadata.end() ? CString() : it->second;
    return {};
  }
  CStatus SetAttribute(const CString& key, const CString& value) override {
    m_metadata[key] = value;
    return {};
  }
  // Removes nothing and only counts the call; the stored object goes through the container's
  // DeleteObjectAsync.
  CStatus Delete() override {
    ++deletePreparations;
    return {};
  }
  // Reports the sizes of uncommitted parts by block number, for blocks from first up to but
  // excluding first + count. Entries are added to the caller's map, which is not cleared.
  CStatus ListBlocks(ULONGLONG first, ULONGLONG count, std::map<ULONGLONG, ULONGLONG>& parts) override {
    std::lock_guard<std::mutex> l(m_store->mutex);
    for (auto& [block, data] : m_store->parts[m_name])
      if (block >= first && block < first + count) parts[block] = data.size();
    return {};
  }
  // Compares sizes only, so a stored part of 4096 bytes matches any block of 4096 bytes, whatever
  // its content.
  bool BlockMatches(ULONGLONG, ULONGLONG size, DWORD length, const void*) override { return size == length; }
  CStatus CreateObjectWriter(CCloudTransferContext* context, DWORD) override {
    return CreateObjectWriterOnce(context, CString(u"create object writer"),
                                  [&](refcnt_ptr<CCloudInterface::CObjectWriter>& writer) -> CStatus {
                                    // The writer gets the address of this handle's metadata, which
                                    // is how attributes set after its creation still get into the
                                    // upload.
                                    writer = refcnt_ptr<CCloudInterface::CObjectWriter>(
                                        new CMemoryWriter(m_store, m_name, &m_metadata));
                                    return {};
                                  });
  }

  CStatus CreateObjectReader(CCloudTransferContext* context, DWORD) override {
    return CreateObjectReaderOnce(context, CString(u"create object reader"),
                                  [&](refcnt_ptr<CCloudInterface::CObjectReader>& reader) -> CStatus {
                                    reader = refcnt_ptr<CCloudInterface::CObjectReader>(new CMemoryReader(m_store, m_name));
                                    return {};
                                  });
  }

  CStatus DownloadAttributes(ULONGLONG&) override { return Unsupported(); }
  CStatus UploadAttributes() override { return Unsupported(); }
  CStatus Write(const void*, DWORD) override { return Unsupported(); }
  CStatus StartCopy(const CString&, DWORD, void*, CCloudInterface::CopyCallback, void*) override { return Unsupported(); }
  CStatus GetCopyStatus(const CString&, const CString&) override { return Unsupported(); }
  CStatus GetPropertyValue(const CString&, VARIANT&) override { return Unsupported(); }
  CStatus SetPropertyValue(const CString&, const _KV_PROPERTY_VALUE*) override { return Unsupported(); }

  int deletePreparations = 0;

 private:
  static CStatus Unsupported() { return CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported); }
  CMemoryStore* m_store;
  CString m_name;
  std::map<CString, CString> m_metadata;
  bool m_loaded = false;
};

// The test container with its objects in the memory store, listed and deleted on the store's
// threads.
class CMemoryContainer : public CTestContainer {
 public:
  CMemoryContainer(CSystem* system, CMemoryStore* store) : CTestContainer(system), m_store(store) {}

  // Makes a handle without looking in the store, so a name that does not exist succeeds here as
  // well.
  CStatus CreateObject(const CString& name, refcnt_ptr<CCloudObject>& object) override {
    if (createFailure.Failed()) return createFailure;
    object = refcnt_ptr<CCloudObject>(new CMemoryObject(m_store, name));
    return {};
  }
  // While this holds a failure, every CreateObject returns it and makes no object.
  CStatus createFailure;
  // Filters by prefix alone and ignores the remaining listing options. The names are collected
  // before the thread starts, so objects stored afterwards are not listed.
  CStatus ListObjectsAsync(const CString& prefix, DWORD, bool, DWORD, void* user, CCloudInterface::ListCallback callback,
                           void* context) override {
    std::vector<CString> names;
    for (const CString& name : m_store->Names())
      if (name.Left(prefix.GetLength()) == prefix) names.push_back(name);
    m_store->Spawn([=] {
      // No lock is held during the callbacks, so they may delete or store objects. A non-zero
      // result stops the names early.
      for (const CString& name : names)
        if (callback(user, context, u"list objects", name.GetString(), nullptr, 1, 0, nullptr, nullptr, nullptr,
                     nullptr, nullptr))
          break;
      // A null name without an error marks the end of the list; it is sent after an early stop
      // too, so the caller can always close its scan.
      callback(user, context, u"list objects", nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }
  // A name that is not stored is recorded and reported as deleted too, without an error.
  CStatus DeleteObjectAsync(const CString& name, void* user, CCloudInterface::CompletionCallback callback,
                            void* context) override {
    CMemoryStore* store = m_store;
    m_store->Spawn([=] {
      {
        std::lock_guard<std::mutex> l(store->mutex);
        store->objects.erase(name);
        store->deleted.push_back(name);
      }
      callback(user, context, u"delete object", name.GetString(), nullptr);
    });
    return {};
  }

 private:
  CMemoryStore* m_store;
};

// A connection whose maps the tests can look at; it counts the bytes its uploads report.
class CWriteConnection : public CCloudConnection {
 public:
  CWriteConnection(CSystem* system, BYTE number, DWORD blockSize) : CCloudConnection(system, number), m_block(blockSize) {}
  CString GetTypeName() override { return CString(u"TestLink"); }
  CString GetTraceName() const override { return CString(u"TestLink-000"); }
  CStatus GetDefaultBlockSize(DWORD& size) override {
    size = m_block;
    return {};
  }
  CStatus GetDefaultBlockSize(CMedium*, DWORD& size) override { return GetDefaultBlockSize(size); }
  CStatus InitialiseDeviceIdentity() override { return {}; }

  // Locks the maps because upload threads change them while a test polls.
  std::size_t ActiveUploads() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapActiveUploads.size();
  }
  std::size_t BusyNames() {
    CSingleLock lock(&m_csMaps, TRUE);
    return m_mapBusyNames.size();
  }
  // Atomic, as uploads report from their own threads. CMemoryWriter never calls its rate callback,
  // so it adds nothing here.
  std::atomic<ULONGLONG> uploaded{0};

 protected:
  // Counts without delaying, so uploads in tests are not slowed by a rate limit.
  void ThrottleUploadRate(ULONGLONG n, ULONGLONG, void*) override { uploaded += n; }
  void ThrottleDownloadRate(ULONGLONG, ULONGLONG, void*) override {}

 private:
  DWORD m_block;
};
