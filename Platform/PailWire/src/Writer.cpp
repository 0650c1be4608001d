// The object writer: a whole object in one request, or numbered blocks as the parts of a
// multipart upload committed in part order. A writer that finds an unfinished upload of its
// object (through the object's ListParts) continues it, so only the missing parts are sent.
//
// Part number of a block: block - first block + 1, where the first block is the one the caller
// gives with each block; blocks entered with AddBlock take the number and ETag of the stored part
// registered for them.
#include "Internal.h"
#include "TransferSeries.h"

namespace pailwire {

namespace {

using Writer = CCloudInterface::CObjectWriter;

using CommitArgs = CBlockSeries::CommitArgs;

// The series of parts and its commit keep CBlockSeries' rules; the lock also guards `parts`.
struct WriterState : CBlockSeries {
  // Shared ownership: tasks on the pool hold the state, and through it the object, even after the
  // writer is gone.
  std::shared_ptr<ObjectState> object;
  // The multipart upload: made by the first block that needs it, the others wait for it.
  std::mutex uploadLock;
  // Guarded by uploadLock, not by the series' lock. Empty until EnsureUpload has found or started
  // an upload.
  std::string uploadId;
  std::map<std::uint32_t, std::string> parts;  // part number -> ETag
};

// The body of an object or part upload: the caller's bytes without a copy (an empty body for no
// data), the caller's rate limit, and progress as the interface reports it — the bytes reported
// before each call and the bytes of the call.
void SetUploadBody(HttpRequest& rq, const void* data, std::uint64_t length, CCloudInterface::RateCallback rate,
                   void* user, const CCloudInterface::ProgressReporter& progress, const std::string& digest) {
  // Static, because the request keeps the pointer after this function returns. A non-null body of
  // size 0 makes Execute send an empty body instead of looking at ownedBody.
  static const std::uint8_t kNothing = 0;
  rq.body = data ? static_cast<const std::uint8_t*>(data) : &kNothing;
  rq.bodySize = data ? length : 0;
  rq.rate = rate;
  rq.rateUser = user;
  if (progress) {
    // Shared, so that copies of the callback made on the way to the HTTP layer keep one running
    // total. Calls with 100 and then 50 bytes are reported as (0, 100) and (100, 50).
    auto total = std::make_shared<std::uint64_t>(0);
    rq.progress = [progress, total](std::uint64_t n) {
      progress(*total, n);
      *total += n;
    };
  }
  if (!digest.empty()) rq.headers.emplace_back("content-md5", digest);
}

// Gives the id of the one upload this writer uses. uploadLock is held across the network request
// on purpose: blocks that arrive meanwhile wait and then find the id, where otherwise each would
// start an upload of its own. If the request fails the id stays empty and the next caller tries
// again. The object's and the bucket's locks are taken inside uploadLock, so code holding either
// must not call this.
CS3Result EnsureUpload(WriterState& st, std::string& uploadId) {
  std::lock_guard<std::mutex> g(st.uploadLock);
  if (!st.uploadId.empty()) {
    uploadId = st.uploadId;
    return CS3Result::Success();
  }
  ObjectState& o = *st.object;
  {
    std::lock_guard<std::mutex> og(o.lock);
    if (!o.resumeUploadId.empty()) {
      // An unfinished upload known to the object is continued, and no request is sent.
      st.uploadId = uploadId = o.resumeUploadId;
      return CS3Result::Success();
    }
  }
  HttpRequest rq = ObjectRequest("POST", *o.bucket, o.key);
  rq.query = {{"uploads", ""}};
  // Despite the name, true means that nothing went wrong: AddMetadataHeaders turns it into a
  // failure, and the request is then not sent.
  CS3Result bad;
  {
    std::lock_guard<std::mutex> og(o.lock);
    AddMetadataHeaders(rq, o, bad);
    if (!o.storageClass.empty() && o.storageClass != "STANDARD")
      rq.headers.emplace_back("x-amz-storage-class", o.storageClass);
  }
  if (!bad) return bad;
  HttpResponse rs;
  CS3Result r = o.bucket->core->Execute(rq, rs);
  if (!r) return r;
  // The HTTP exchange itself succeeded, hence status 200; without an id no part could be sent.
  if (!ParseInitiate(rs.body, st.uploadId)) return Failure(200, "MalformedReply", "the upload of " + o.key + " has no id");
  uploadId = st.uploadId;
  {
    std::lock_guard<std::mutex> bg(o.bucket->lock);
    o.bucket->uploads[o.key] = uploadId;
  }
  return r;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// ETags arrive in quotes, while the digest they are compared with has none: "\"ab12\"" gives
// "ab12".
std::string Unquote(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// True when the stored data's ETag shows the digest the caller expected (or nothing to compare).
bool DigestAgrees(const EndpointCore& core, const std::string& expectedHex, const std::string& etag) {
  // The check needs both a digest from the caller and the endpoint's setting, since not every
  // store's ETag is the MD5 of the data.
  if (expectedHex.empty() || !core.config.verifyDigestByETag) return true;
  std::string e = etag;
  for (auto& c : e)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return e == expectedHex;
}

constexpr const char* kDigestMismatch = "the stored data's MD5 does not agree with the supplied digest";

// The caller must hold st.lock. A successful result changes nothing.
void RecordFailure(WriterState& st, const CS3Result& r) {
  if (!r) st.RecordLocked(r.Message());
}

// Completes the upload on a pool thread, with start called before the network work and finished
// after it. EnsureUpload is called here too, as a series made up only of AddBlock parts has not
// asked for the id yet.
void Commit(std::shared_ptr<WriterState> st, CommitArgs a) {
  const CString name = st->object->keyW;
  void* context;
  {
    std::lock_guard<std::mutex> g(st->lock);
    context = st->context;
  }
  Writer::CBackgroundOperationContext bg;
  // No error can be passed yet, because the upload has still to be completed.
  if (a.start) bg = a.start(a.user, name.GetString(), nullptr, context);
  std::string uploadId;
  CS3Result r = EnsureUpload(*st, uploadId);
  if (r) {
    std::map<std::uint32_t, std::string> parts;
    {
      std::lock_guard<std::mutex> g(st->lock);
      // Copied, so that the lock is not held during the request. The map's order is the ascending
      // part order that completing an upload requires.
      parts = st->parts;
    }
    r = CompleteUpload(*st->object->bucket, st->object->key, uploadId, parts);
  }
  std::string error;
  {
    std::lock_guard<std::mutex> g(st->lock);
    RecordFailure(*st, r);
    // Read back from the series rather than from r, so that finished reports whatever failure the
    // series has recorded.
    error = st->error;
    context = st->context;
  }
  if (a.finished)
    a.finished(a.user, name, error.empty() ? nullptr : error.c_str(), std::move(bg), a.first, a.count, a.v1, a.v2);
}

class S3Writer : public Writer {
 public:
  explicit S3Writer(std::shared_ptr<ObjectState> object) : m_state(std::make_shared<WriterState>()) {
    m_state->object = std::move(object);
  }

  void SetContext(void* context) override {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->context = context;
  }

  std::string ErrorText() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->error;
  }

  // Sends the whole object in one PUT. The data is not copied, so the caller must keep it
  // unchanged until the callbacks have run; these come on a pool thread in the order completion,
  // start, finished.
  bool WriteAsync(std::uint64_t firstBlock, const void* data, std::uint64_t length, const std::uint8_t* md5, void* user,
                  CCloudInterface::RateCallback rate, CCloudInterface::ProgressReporter progress,
                  CompletionCallback completion, void* completionUser, BackgroundStart start,
                  BackgroundCompletion finished, std::uint32_t v1, std::uint32_t v2) override {
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      // Counted before the task is posted, so that a task still waiting in the queue is already in
      // flight.
      ++m_state->inFlight;
    }
    // Converted before posting, so the 16 bytes at md5 need to last only for this call. Base64
    // goes into the content-md5 header, hex is compared with the ETag.
    std::string digest = md5 ? Base64(md5, 16) : std::string();
    std::string digestHex = md5 ? Hex(md5, 16) : std::string();
    auto st = m_state;
    WorkPool::Instance().Post([=, progress = std::move(progress)] {
      ObjectState& o = *st->object;
      HttpRequest rq = ObjectRequest("PUT", *o.bucket, o.key);
      SetUploadBody(rq, data, length, rate, user, progress, digest);
      CS3Result bad;
      {
        std::lock_guard<std::mutex> og(o.lock);
        AddMetadataHeaders(rq, o, bad);
        if (!o.storageClass.empty() && o.storageClass != "STANDARD")
          rq.headers.emplace_back("x-amz-storage-class", o.storageClass);
      }
      HttpResponse rs;
      CS3Result r = bad ? o.bucket->core->Execute(rq, rs) : bad;
      if (r && !DigestAgrees(*o.bucket->core, digestHex, Unquote(rs.Header("etag")))) {
        // What was stored is not what the caller meant: it must not stay behind as the object.
        HttpRequest del = ObjectRequest("DELETE", *o.bucket, o.key);
        HttpResponse drs;
        CS3Result dr = o.bucket->core->Execute(del, drs);
        // If the delete fails, its error is reported instead, as the wrong data may then still be
        // stored.
        r = dr ? Failure(200, "BadDigest", std::string(kDigestMismatch) + " (" + o.key + ")") : dr;
      }
      std::string error;
      void* context;
      {
        std::lock_guard<std::mutex> g(st->lock);
        RecordFailure(*st, r);
        --st->inFlight;
        // The failure of this upload is reported with it even when an earlier one is recorded.
        error = r ? std::string() : r.Message();
        context = st->context;
      }
      if (r) {
        std::lock_guard<std::mutex> og(o.lock);
        // Taken from the request rather than from length, because null data is sent as an empty
        // body whatever length says.
        o.size = rq.bodySize;
      }
      const char* e = error.empty() ? nullptr : error.c_str();
      if (completion) completion(user, completionUser, u"upload object", e, context);
      CBackgroundOperationContext bg;
      if (start) bg = start(user, o.keyW.GetString(), e, context);
      if (finished) finished(user, o.keyW, e, std::move(bg), firstBlock, 1, v1, v2);
    });
    return true;
  }

  // Sends one block as a part, starting the upload if needed. False means nothing was posted and
  // no callback will come. Otherwise completion runs for this block, while start and finished run
  // once the series ends, from whichever block turns out to be last.
  bool WriteBlockAsync(std::uint64_t block, std::uint64_t firstBlock, std::uint64_t blockCount, const void* data,
                       std::uint64_t length, const std::uint8_t* md5, void* user, CCloudInterface::RateCallback rate,
                       CCloudInterface::ProgressReporter progress, CompletionCallback completion, void* completionUser,
                       BackgroundStart start, BackgroundCompletion finished, std::uint32_t v1,
                       std::uint32_t v2) override {
    // The first test must come first, since the unsigned difference would wrap around. With first
    // block 5, blocks 5 to 10004 are accepted and become parts 1 to 10000.
    if (block < firstBlock || block - firstBlock >= 10000) {
      std::lock_guard<std::mutex> g(m_state->lock);
      if (m_state->error.empty())
        m_state->error = "block " + std::to_string(block) + " is outside the 10000 parts an upload may have";
      return false;
    }
    {
      std::lock_guard<std::mutex> g(m_state->lock);
      // Once the series has failed it cannot be committed, so further blocks are turned away
      // before any data is sent.
      if (!m_state->error.empty()) return false;
      ++m_state->inFlight;
    }
    const std::uint32_t partNumber = static_cast<std::uint32_t>(block - firstBlock + 1);
    std::string digest = md5 ? Base64(md5, 16) : std::string();
    std::string digestHex = md5 ? Hex(md5, 16) : std::string();
    auto st = m_state;
    WorkPool::Instance().Post([=, progress = std::move(progress)] {
      ObjectState& o = *st->object;
      std::string uploadId;
      CS3Result r = EnsureUpload(*st, uploadId);
      std::string etag;
      if (r) {
        HttpRequest rq = ObjectRequest("PUT", *o.bucket, o.key);
        rq.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
        SetUploadBody(rq, data, length, rate, user, progress, digest);
        HttpResponse rs;
        r = o.bucket->core->Execute(rq, rs);
        etag = rs.Header("etag");
        if (etag.size() >= 2 && etag.front() == '"') etag = etag.substr(1, etag.size() - 2);
        // Completing the upload needs every part's ETag, so a part without one counts as failed.
        if (r && etag.empty()) r = Failure(200, "MalformedReply", "a stored part has no ETag");
        if (r && !DigestAgrees(*o.bucket->core, digestHex, etag))
          r = Failure(200, "BadDigest", std::string(kDigestMismatch) + " (part " + std::to_string(partNumber) + " of " +
                                            o.key + ")");
      }
      std::string error;
      void* context;
      {
        std::lock_guard<std::mutex> g(st->lock);
        RecordFailure(*st, r);
        // Must come before EndBlock: the last block may commit at once, and Commit copies this
        // map.
        if (r) st->parts[partNumber] = etag;
        // The series' error, not just this block's: completion may report an earlier failure of
        // another block even when this part was stored.
        error = st->error;
        context = st->context;
      }
      const char* e = error.empty() ? nullptr : error.c_str();
      if (completion) completion(user, completionUser, u"upload block", e, context);
      const CBlockSeries::BlockEnd end = st->EndBlock();
      e = end.error.empty() ? nullptr : end.error.c_str();
      // Only the last block goes on; the others have nothing left to report.
      if (!end.last) return;
      if (end.commit) {
        // Runs on this pool thread, with the last block's arguments. Commit calls start and
        // finished itself, so the calls below are for a series that ends without a commit.
        Commit(st, CommitArgs{firstBlock, blockCount, user, start, finished, v1, v2});
        return;
      }
      CBackgroundOperationContext bg;
      if (start) bg = start(user, o.keyW.GetString(), e, context);
      if (finished) finished(user, o.keyW, e, std::move(bg), firstBlock, blockCount, v1, v2);
    });
    return true;
  }

  // Enters a part that is already stored, so that the commit includes it without sending it again.
  // The object's lock is released before the series' lock is taken, so the two are never nested
  // here.
  void AddBlock(std::uint64_t block) override {
    ObjectState& o = *m_state->object;
    std::uint32_t number = 0;
    std::string etag;
    {
      std::lock_guard<std::mutex> g(o.lock);
      auto it = o.parts.find(block);
      if (it != o.parts.end() && it->second) {
        number = it->second->GetPartNumber();
        etag = it->second->GetETag();
      }
    }
    std::lock_guard<std::mutex> g(m_state->lock);
    // Part numbers start at 1, so 0 means no part was found. The failure is recorded in the
    // series, because this method returns nothing.
    if (number == 0 || etag.empty()) {
      if (m_state->error.empty())
        m_state->error = "block " + std::to_string(block) + " was entered as stored, but no stored part stands for it";
      return;
    }
    m_state->parts[number] = etag;
  }

  // Asks for the commit once all blocks are handed over. False means it was refused and finished
  // will not be called by this request.
  bool CommitAsync(std::uint64_t firstBlock, std::uint64_t blockCount, void* user, BackgroundStart start,
                   BackgroundCompletion finished, std::uint32_t v1, std::uint32_t v2) override {
    auto st = m_state;
    // With blocks still in flight the commit is left to the last of them; otherwise it is posted
    // here, so the caller never waits for the network.
    switch (st->RequestCommit()) {
      case CBlockSeries::CommitStart::kRefused: return false;
      case CBlockSeries::CommitStart::kByLastBlock: return true;  // with that block's arguments
      case CBlockSeries::CommitStart::kNow: break;
    }
    WorkPool::Instance().Post(
        [st, a = CommitArgs{firstBlock, blockCount, user, start, finished, v1, v2}] { Commit(st, a); });
    return true;
  }

 private:
  std::shared_ptr<WriterState> m_state;
};

}  // namespace

// If the writer object cannot be allocated, the result is an empty pointer, which callers must
// check.
refcnt_ptr<CCloudInterface::CObjectWriter> MakeWriter(std::shared_ptr<ObjectState> object) {
  auto* w = new (std::nothrow) S3Writer(std::move(object));
  return w ? refcnt_ptr<CCloudInterface::CObjectWriter>(w) : refcnt_ptr<CCloudInterface::CObjectWriter>();
}

}  // namespace pailwire
