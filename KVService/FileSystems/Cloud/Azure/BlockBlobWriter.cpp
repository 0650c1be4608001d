// The block blob writer: a whole blob in one request, or numbered blocks uploaded separately and
// then committed as one block list with the blob's metadata. Each upload is a request of its own
// on the work pool, its body streamed through a throttled buffer over the caller's data.
//
// A block's identifier is the Base64 text of its number's eight little-endian bytes, so a writer
// that resumes an interrupted upload names the blocks stored before (AddBlock) exactly as the
// first writer did, and the service's block list reads back in block numbers.
//
// The series of blocks and its commit keep CBlockSeries' rules: no block and no commit after the
// first failure, and a commit asked for while blocks are uploading is started by the last of them.
#include <algorithm>
#include <mutex>
#include <new>

#include "BlockTransfer.h"
#include "Http/Http.h"
#include "ThrottledBuffer.h"
#include "TransferSeries.h"
#include "Win/Crypto.h"

namespace blobgate {

std::string BlockId(std::uint64_t block) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(block >> (8 * i));
  return kv::Base64Encode(bytes);
}

namespace {

using Writer = CCloudInterface::CObjectWriter;

constexpr const char* kDigestMismatch = "the blob's computed content_md5 does not agree with the supplied value";

struct WriterState : CBlockSeries {
  CBlobTarget target;
  CString name;                     // the blob's name as the callbacks get it
  std::vector<std::string> blocks;  // identifiers to commit, in the order added
};

using CommitArgs = CBlockSeries::CommitArgs;

// Runs one storage request; a failure becomes its message, whatever the library threw.
template <class F>
std::string Attempt(F&& request) {
  try {
    request();
    return {};
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("the storage request failed") : text;
  }
}

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The caller's data as an upload body that the transport reads through the buffer and rewinds
// through it for a retried request.
struct UploadBody {
  UploadBody(const void* data, std::uint64_t length, CCloudInterface::RateCallback rate, void* user,
             CCloudInterface::ProgressReporter progress)
      : buffer(static_cast<std::uint8_t*>(const_cast<void*>(data)), data ? length : 0, CThrottledBuffer::kRead, rate,
               RunningProgress(std::move(progress)), user, &overflow) {
    body.size = buffer.Size();
    body.read = CThrottledBuffer::ReadCallback;
    body.seek = CThrottledBuffer::SeekCallback;
    body.stream = &buffer;
  }
  std::string overflow;
  CThrottledBuffer buffer;
  azstore::Upload body;
};

// Sends the caller's data through `send` (which may also check what was stored); the failure's
// text, or empty.
template <class Send>
std::string SendBody(const void* data, std::uint64_t length, CCloudInterface::RateCallback rate, void* user,
                     CCloudInterface::ProgressReporter progress, Send&& send) {
  return Attempt([&] {
    UploadBody up(data, length, rate, user, std::move(progress));
    send(up.body);
    if (!up.overflow.empty()) throw std::runtime_error(up.overflow);
  });
}

std::string DigestText(const std::uint8_t* md5) {
  return md5 ? kv::Base64Encode(std::span<const std::uint8_t>(md5, 16)) : std::string();
}

// Hands an upload, already counted by the writer, to the pool with the container's count raised.
// An upload that cannot be started leaves neither count raised: `uncount` lowers the writer's.
template <class Uncount>
bool StartUpload(WriterState& st, std::function<void()> task, Uncount&& uncount) {
  CInFlightStart uploading(st.target.counts->uploads);
  try {
    http::WorkPool::Instance().Post(std::move(task));
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(st.lock);
    uncount();
    st.RecordLocked(e.what());
    return false;
  }
  uploading.Started();
  return true;
}

// The block list goes up with the metadata; the metadata is then set once more by a request of its
// own, so the committed blob carries it whatever the commit did with it.
void Commit(const std::shared_ptr<WriterState>& st, Writer::CBackgroundOperationContext bg, const CommitArgs& a) {
  const CBlobTarget& t = st->target;
  std::vector<std::string> blocks;
  {
    std::lock_guard<std::mutex> g(st->lock);
    blocks = st->blocks;
  }
  std::string error = Attempt([&] {
    const azstore::Metadata metadata = t.metadata ? t.metadata() : azstore::Metadata();
    t.client->PutBlockList(t.container, t.blob, blocks, metadata);
    t.client->SetBlobMetadata(t.container, t.blob, metadata);
  });
  {
    std::lock_guard<std::mutex> g(st->lock);
    st->RecordLocked(error);
    error = st->error;
  }
  if (a.finished) a.finished(a.user, st->name, OrNull(error), std::move(bg), a.first, a.count, a.v1, a.v2);
}

class BlockBlobWriter : public Writer {
 public:
  explicit BlockBlobWriter(CBlobTarget target) : m_state(std::make_shared<WriterState>()) {
    m_state->name = CString::FromUtf8(target.blob);
    m_state->target = std::move(target);
  }

  void SetContext(void* context) override {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->context = context;
  }

  std::string ErrorText() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->error;
  }

  bool WriteAsync(std::uint64_t firstBlock, const void* data, std::uint64_t length, const std::uint8_t* md5, void* user,
                  CCloudInterface::RateCallback rate, CCloudInterface::ProgressReporter progress,
                  CompletionCallback completion, void* completionUser, BackgroundStart start,
                  BackgroundCompletion finished, std::uint32_t v1, std::uint32_t v2) override {
    auto st = m_state;
    {
      std::lock_guard<std::mutex> g(st->lock);
      ++st->inFlight;
    }
    const std::string digest = DigestText(md5);
    auto task = [=, progress = std::move(progress)]() mutable {
      const CBlobTarget& t = st->target;
      std::string error = SendBody(data, length, rate, user, std::move(progress), [&](const azstore::Upload& body) {
        azstore::Properties stored =
            t.client->PutBlob(t.container, t.blob, body, t.metadata ? t.metadata() : azstore::Metadata());
        if (digest.empty()) return;
        if (stored.contentMd5.empty()) t.client->GetBlobProperties(t.container, t.blob, &stored, nullptr);
        if (stored.contentMd5 == digest) return;
        // What was stored is not what the caller meant: it must not stay behind as the blob. The
        // writer stays usable: only this upload failed, and the caller may send it again.
        t.client->DeleteBlob(t.container, t.blob);
        throw std::logic_error(kDigestMismatch);
      });
      void* context;
      {
        std::lock_guard<std::mutex> g(st->lock);
        if (error != kDigestMismatch) {
          st->RecordLocked(error);
          error = st->error;
        }
        context = st->context;
      }
      if (completion) completion(user, completionUser, u"upload from stream", OrNull(error), context);
      t.counts->uploads.Lower();
      {
        std::lock_guard<std::mutex> g(st->lock);
        --st->inFlight;
        context = st->context;
      }
      CBackgroundOperationContext bg;
      if (start) bg = start(user, st->name.GetString(), OrNull(error), context);
      if (finished) finished(user, st->name, OrNull(error), std::move(bg), firstBlock, 1, v1, v2);
    };
    return StartUpload(*st, std::move(task), [&] { --st->inFlight; });
  }

  bool WriteBlockAsync(std::uint64_t block, std::uint64_t firstBlock, std::uint64_t blockCount, const void* data,
                       std::uint64_t length, const std::uint8_t* md5, void* user, CCloudInterface::RateCallback rate,
                       CCloudInterface::ProgressReporter progress, CompletionCallback completion, void* completionUser,
                       BackgroundStart start, BackgroundCompletion finished, std::uint32_t v1,
                       std::uint32_t v2) override {
    auto st = m_state;
    const std::string id = BlockId(block);
    {
      std::lock_guard<std::mutex> g(st->lock);
      if (!st->error.empty()) return false;
      ++st->inFlight;
      st->blocks.push_back(id);
    }
    const std::string digest = DigestText(md5);
    auto task = [=, progress = std::move(progress)]() mutable {
      const CBlobTarget& t = st->target;
      std::string error = SendBody(data, length, rate, user, std::move(progress), [&](const azstore::Upload& body) {
        t.client->PutBlock(t.container, t.blob, id, body, digest);
      });
      void* context;
      {
        std::lock_guard<std::mutex> g(st->lock);
        st->RecordLocked(error);
        error = st->error;
        context = st->context;
      }
      if (completion) completion(user, completionUser, u"upload block", OrNull(error), context);
      t.counts->uploads.Lower();
      const CBlockSeries::BlockEnd end = st->EndBlock();
      if (!end.last) return;
      CBackgroundOperationContext bg;
      if (start) bg = start(user, st->name.GetString(), OrNull(end.error), end.context);
      if (end.commit)
        Commit(st, std::move(bg), CommitArgs{firstBlock, blockCount, user, start, finished, v1, v2});
      else if (finished)
        finished(user, st->name, OrNull(end.error), std::move(bg), firstBlock, blockCount, v1, v2);
    };
    return StartUpload(*st, std::move(task), [&] {
      --st->inFlight;
      auto it = std::find(st->blocks.rbegin(), st->blocks.rend(), id);
      if (it != st->blocks.rend()) st->blocks.erase(std::next(it).base());
    });
  }

  void AddBlock(std::uint64_t block) override {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->blocks.push_back(BlockId(block));
  }

  bool CommitAsync(std::uint64_t firstBlock, std::uint64_t blockCount, void* user, BackgroundStart start,
                   BackgroundCompletion finished, std::uint32_t v1, std::uint32_t v2) override {
    auto st = m_state;
    switch (st->RequestCommit()) {
      case CBlockSeries::CommitStart::kRefused: return false;
      case CBlockSeries::CommitStart::kByLastBlock: return true;  // with that block's arguments
      case CBlockSeries::CommitStart::kNow: break;
    }
    // The background operation begins before this returns, so a caller that drains its background
    // work right after the commit waits for it.
    CBackgroundOperationContext bg;
    if (start) bg = start(user, st->name.GetString(), nullptr, st->Context());
    const CommitArgs a{firstBlock, blockCount, user, start, finished, v1, v2};
    try {
      http::WorkPool::Instance().Post([st, bg, a]() mutable { Commit(st, std::move(bg), a); });
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(st->lock);
      st->RecordLocked(e.what());
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<WriterState> m_state;
};

}  // namespace

refcnt_ptr<CCloudInterface::CObjectWriter> NewBlockBlobWriter(CBlobTarget target) {
  auto* w = new (std::nothrow) BlockBlobWriter(std::move(target));
  return w ? refcnt_ptr<CCloudInterface::CObjectWriter>(w) : refcnt_ptr<CCloudInterface::CObjectWriter>();
}

}  // namespace blobgate
