// The transfer and listing interfaces shared by the cloud file-system framework and the storage
// libraries under it (the S3 library and the Azure library implement them, the framework calls
// them). Everything here is header-only: both sides must agree on the layout and nothing here
// may pull either library into the other.
//
// Rules every implementation keeps:
//   * Every operation returns at once; outcomes arrive through the callbacks on the library's own
//     threads, several at a time for one reader or writer, never while the library holds a lock
//     of that reader or writer.
//   * No exception leaves an operation or a callback. An operation that is refused at once (a
//     writer that has already failed) answers false and no callback runs for it; the reason is
//     then in ErrorText().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Win/CString.h"

class CCloudInterface {
 public:
  // --- listing protocol ------------------------------------------------------------------------
  // Accessors handed to a listing callback; `item` is valid only during the callback, except that
  // the metadata uploader copies what it needs before it returns.
  using TimesGetter = void (*)(void* item, std::uint64_t* size, std::uint64_t* lastModified);
  // The text belongs to the item and stays valid until the callback returns; never null.
  using MetadataGetter = const char16_t* (*)(void* item, const char16_t* key);
  using MetadataSetter = void (*)(void* item, const char16_t* key, const char16_t* value);
  using CompletionCallback = void (*)(void* user, void* context, const char16_t* operationWord,
                                      const char16_t* objectName, const char* error);
  using MetadataUploader = void (*)(void* user, void* context, void* item, CompletionCallback completion);
  // One call per delivered object (name set, error null) in store order, then exactly one final
  // call: name null and error null at the end, or error set when the listing failed. A true result
  // stops the listing; the final call still follows.
  using ListCallback = bool (*)(void* user, void* context, const char16_t* operationWord,
                                const char16_t* objectName, const char* error, std::uint32_t nameFormat,
                                std::uint64_t value, TimesGetter times, MetadataGetter getMetadata,
                                MetadataSetter setMetadata, MetadataUploader uploadMetadata, void* item);
  // Server-side copy completion: (user, context, operation word, source name as passed, error or
  // null, echo value, metadata getter and item of the destination).
  using CopyCallback = void (*)(void* user, void* context, const char16_t* operationWord,
                                const char16_t* sourceName, const char* error, std::uint32_t echo,
                                MetadataGetter getMetadata, void* item);

  // --- transfer callbacks ------------------------------------------------------------------------
  // (user, bytes that arrived, bytes that left); one of the two is 0. May block to limit the rate.
  using RateCallback = void (*)(void* user, std::uint64_t bytesIn, std::uint64_t bytesOut);
  // (bytes of this transfer reported before this call, bytes of this call).
  using ProgressReporter = std::function<void(std::uint64_t, std::uint64_t)>;

  // Where a read's bytes go in place of a buffer: written at their offsets in the object as they
  // arrive, the pieces of one read in order, those of several reads in any order. False stops the
  // read, which then fails.
  struct CReadSink {
    bool (*write)(void* user, std::uint64_t offset, const void* data, std::size_t length) = nullptr;
    void* user = nullptr;
    // The readers gather what arrives into pieces of up to this many bytes for the sink, which
    // writes each to a file: a piece as the transport hands it is 16 KiB at most.
    static constexpr std::size_t kPiece = 256 * 1024;
  };

  class CObjectReader;
  class CObjectWriter;

  virtual ~CCloudInterface() = default;
};

// A listing handed out by a storage library (bucket names, stored parts, ...). Copies of an
// iterator share one position: advancing one advances the other, as the callers expect.
template <class T>
class CCloudList {
 public:
  class CIteratorRep {
   public:
    virtual ~CIteratorRep() = default;
    virtual bool Equals(const CIteratorRep& other) const = 0;
    virtual void Advance() = 0;
    virtual T* Current() = 0;
  };

  class iterator {
   public:
    iterator() = default;
    explicit iterator(std::shared_ptr<CIteratorRep> rep) : m_rep(std::move(rep)) {}
    virtual ~iterator() = default;
    iterator(const iterator&) = default;
    iterator(iterator&&) noexcept = default;
    iterator& operator=(const iterator&) = default;
    iterator& operator=(iterator&&) noexcept = default;

    virtual bool operator==(const iterator& o) const {
      if (!m_rep || !o.m_rep) return m_rep == o.m_rep;
      return m_rep->Equals(*o.m_rep);
    }
    virtual bool operator!=(const iterator& o) const { return !(*this == o); }
    virtual iterator& operator++() {
      if (m_rep) m_rep->Advance();
      return *this;
    }
    virtual T* operator->() const { return m_rep ? m_rep->Current() : nullptr; }
    virtual T& operator*() const { return *m_rep->Current(); }

   private:
    std::shared_ptr<CIteratorRep> m_rep;
  };

  virtual ~CCloudList() = default;
  virtual iterator begin() = 0;
  virtual iterator end() = 0;
};

class CCloudInterface::CObjectReader {
 public:
  // The done callback's result is the caller's status code; Finish hands it back when the callback
  // ran inside Finish.
  using DoneCallback = std::int32_t (*)(void* user, void* context);
  // (user, range user, error text or null, HTTP status recorded (0 when no answer came), or 200
  // without error, context).
  using RangeCallback = void (*)(void* user, void* rangeUser, const char* error, std::uint16_t status,
                                 void* context);

  CObjectReader() = default;
  virtual ~CObjectReader() = default;
  virtual CObjectReader& operator=(const CObjectReader&) { return *this; }
  virtual CObjectReader& operator=(CObjectReader&&) { return *this; }

  virtual void SetContext(void* context) = 0;
  // True once a read of this reader has recorded an error.
  virtual bool HasFailed() = 0;
  // Reads [offset, offset + length) into buffer. The range callback runs once for this read; the
  // done callback runs exactly once for the whole series (see Finish).
  virtual bool ReadAsync(void* buffer, std::uint64_t offset, std::uint64_t length, void* user,
                         RateCallback rate, RangeCallback rangeDone, void* rangeUser, DoneCallback done) = 0;
  // As ReadAsync, the bytes handed to the sink as they arrive instead of kept in a buffer. A read
  // that fails may have handed on part of its range; never bytes of an answer that the required
  // metadata item refuses.
  virtual bool ReadAsyncTo(const CCloudInterface::CReadSink& sink, std::uint64_t offset, std::uint64_t length,
                           void* user, RateCallback rate, RangeCallback rangeDone, void* rangeUser, DoneCallback done) = 0;
  // Ends the series. The done callback runs exactly once: here when nothing is in flight (its
  // result is returned), else after the last range callback. Once it has run, for a failure or an
  // earlier Finish, it does not run again and Finish answers none.
  virtual std::optional<std::int32_t> Finish(void* user, DoneCallback done) = 0;
  // The first recorded failure's text, empty while none.
  virtual std::string ErrorText() = 0;
  // An item of the object's metadata that every answer to this reader's reads must hold with
  // `value`: the answer carries the object's metadata, so the check costs no request of its own.
  // An answer whose item holds another value is of another object than the one asked for: its read
  // fails (HTTP status 412) and none of its bytes count, even those already in the buffer. An
  // answer without the item, or with it empty, passes (an object stored before the item was
  // written). Set before the first read; the name is matched as the store matches metadata names.
  virtual void RequireMetadata(const std::string& name, const std::string& value) = 0;
  // The value the required item held in the answer that failed for it; empty while none did.
  virtual std::string OtherMetadata() = 0;
  // Why the first failure got no answer from the store, in a person's words ("connection refused
  // at HOST", "timed out"); empty when the store answered, or the reader cannot tell.
  virtual std::string TransportReason() { return {}; }
};

class CCloudInterface::CObjectWriter {
 public:
  // Carried from the background start to the background completion; keeps the owner's count of
  // background operations raised while it exists.
  class CBackgroundOperationContext {
   public:
    CBackgroundOperationContext() = default;
    CBackgroundOperationContext(std::uint64_t key, std::atomic<std::int32_t>* owner) : m_key(key), m_owner(owner) {
      if (m_owner) m_owner->fetch_add(1);
    }
    CBackgroundOperationContext(const CBackgroundOperationContext& o) : m_key(o.m_key), m_owner(o.m_owner) {
      if (m_owner) m_owner->fetch_add(1);
    }
    CBackgroundOperationContext(CBackgroundOperationContext&& o) noexcept : m_key(o.m_key), m_owner(o.m_owner) {
      o.m_owner = nullptr;
    }
    virtual ~CBackgroundOperationContext() {
      if (m_owner) m_owner->fetch_sub(1);
    }
    virtual CBackgroundOperationContext& operator=(const CBackgroundOperationContext& o) {
      if (this != &o) {
        if (o.m_owner) o.m_owner->fetch_add(1);
        if (m_owner) m_owner->fetch_sub(1);
        m_key = o.m_key;
        m_owner = o.m_owner;
      }
      return *this;
    }
    virtual CBackgroundOperationContext& operator=(CBackgroundOperationContext&& o) noexcept {
      if (this != &o) {
        if (m_owner) m_owner->fetch_sub(1);
        m_key = o.m_key;
        m_owner = o.m_owner;
        o.m_owner = nullptr;
      }
      return *this;
    }
    std::uint64_t Key() const { return m_key; }
    std::atomic<std::int32_t>* Owner() const { return m_owner; }

   private:
    std::uint64_t m_key = 0;
    std::atomic<std::int32_t>* m_owner = nullptr;
  };

  // (user, completion user, operation word, error or null, context).
  using CompletionCallback = void (*)(void* user, void* completionUser, const char16_t* operationWord,
                                      const char* error, void* context);
  using BackgroundStart = CBackgroundOperationContext (*)(void* user, const char16_t* objectName,
                                                          const char* error, void* context);
  using BackgroundCompletion = void (*)(void* user, CString objectName, const char* error,
                                        CBackgroundOperationContext context, std::uint64_t firstBlock,
                                        std::uint64_t blockCount, std::uint32_t value1, std::uint32_t value2);

  CObjectWriter() = default;
  virtual ~CObjectWriter() = default;
  virtual CObjectWriter& operator=(const CObjectWriter&) { return *this; }
  virtual CObjectWriter& operator=(CObjectWriter&&) { return *this; }

  virtual void SetContext(void* context) = 0;
  // The whole object in one request, with the object's local metadata. md5 is 16 bytes or null.
  virtual bool WriteAsync(std::uint64_t firstBlock, const void* data, std::uint64_t length, const std::uint8_t* md5,
                          void* user, CCloudInterface::RateCallback rate, CCloudInterface::ProgressReporter progress,
                          CompletionCallback completion, void* completionUser, BackgroundStart start,
                          BackgroundCompletion finished, std::uint32_t value1, std::uint32_t value2) = 0;
  // One numbered block of an object made of blocks. Refused (false) once the writer has failed.
  virtual bool WriteBlockAsync(std::uint64_t block, std::uint64_t firstBlock, std::uint64_t blockCount,
                               const void* data, std::uint64_t length, const std::uint8_t* md5, void* user,
                               CCloudInterface::RateCallback rate, CCloudInterface::ProgressReporter progress,
                               CompletionCallback completion, void* completionUser, BackgroundStart start,
                               BackgroundCompletion finished, std::uint32_t value1, std::uint32_t value2) = 0;
  // A block already stored, to be entered in the block list.
  virtual void AddBlock(std::uint64_t block) = 0;
  // Commits the block list; waits for blocks still in flight. Refused (false) once failed.
  virtual bool CommitAsync(std::uint64_t firstBlock, std::uint64_t blockCount, void* user, BackgroundStart start,
                           BackgroundCompletion finished, std::uint32_t value1, std::uint32_t value2) = 0;
  virtual std::string ErrorText() = 0;
};
