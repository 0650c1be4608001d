// Listings delivered through the framework's callback: pages followed through continuation
// tokens, names filtered by the archive-object grammar, metadata and tags fetched per object when
// asked, exactly one final call.
#include <condition_variable>
#include <set>

#include "Internal.h"

namespace pailwire {

namespace {

constexpr const char16_t* kWord = u"list objects";
// Head and tag requests of one page in flight at once.
constexpr std::size_t kMetadataFetches = 16;

struct ListItem : ObjectState {
  std::vector<std::pair<std::string, std::string>> changes;  // (name, value) set through the setter
};

void Times(void* item, std::uint64_t* size, std::uint64_t* lastModified) {
  auto* o = static_cast<ObjectState*>(item);
  if (size) *size = o ? o->size : 0;
  if (lastModified) *lastModified = o ? o->lastModified : 0;
}

void Setter(void* item, const char16_t* key, const char16_t* value) {
  auto* it = static_cast<ListItem*>(static_cast<ObjectState*>(item));
  if (!it || !key) return;
  const std::string name = Utf8(CString(key));
  const std::string v = value ? Utf8(CString(value)) : std::string();
  std::lock_guard<std::mutex> g(it->lock);
  auto& map = IsSecurityItem(name) ? it->tags : it->metadata;
  if (v.empty())
    map.erase(NormaliseName(name));
  else
    map[NormaliseName(name)] = {name, v};
  it->changes.emplace_back(name, v);
}

CS3Result FetchMetadata(ObjectState& o) {
  HttpRequest rq = ObjectRequest("HEAD", *o.bucket, o.key);
  HttpResponse rs;
  CS3Result r = o.bucket->core->Execute(rq, rs);
  if (!r) return r;
  TakeHead(o, rs);
  return FetchTags(o);
}

void Uploader(void* user, void* context, void* item, CCloudInterface::CompletionCallback completion) {
  auto* it = static_cast<ListItem*>(static_cast<ObjectState*>(item));
  if (!it) return;
  auto copy = std::make_shared<ListItem>();
  {
    std::lock_guard<std::mutex> g(it->lock);
    copy->bucket = it->bucket;
    copy->key = it->key;
    copy->keyW = it->keyW;
    copy->headLoaded = it->headLoaded;
    copy->tagsLoaded = it->tagsLoaded;
    copy->metadata = it->metadata;
    copy->tags = it->tags;
    copy->storageClass = it->storageClass;
    copy->changes = it->changes;
  }
  WorkPool::Instance().Post([copy, user, context, completion] {
    CS3Result r;
    ObjectState& o = *copy;
    if (!o.headLoaded || !o.tagsLoaded) {
      // Listed without metadata: what the object holds now, with the changes on top.
      r = FetchMetadata(o);
      for (const auto& [name, value] : copy->changes) {
        auto& map = IsSecurityItem(name) ? o.tags : o.metadata;
        if (value.empty())
          map.erase(NormaliseName(name));
        else
          map[NormaliseName(name)] = {name, value};
      }
    }
    bool metadataChanged = false, tagsChanged = false;
    for (const auto& [name, value] : copy->changes) (IsSecurityItem(name) ? tagsChanged : metadataChanged) = true;
    if (r && metadataChanged) {
      // User metadata changes only by copying the object onto itself; the copy carries the tags.
      ObjectState target;
      target.key = o.key;
      target.metadata = o.metadata;
      target.tags = o.tags;
      r = CopyObject(*o.bucket, o.key, target, true);
    } else if (r && tagsChanged) {
      r = PutTags(o);
    }
    if (completion) completion(user, context, u"set object metadata", o.keyW.GetString(), r.What());
  });
}

void Finish(CCloudInterface::ListCallback cb, void* user, void* context, std::uint32_t format, const char* error,
            const CString& bucketName) {
  cb(user, context, kWord, error ? bucketName.GetString() : nullptr, error, format, 0, nullptr, nullptr, nullptr,
     nullptr, nullptr);
}

}  // namespace

CS3Result StartListing(std::shared_ptr<BucketState> bucket, const CString& prefix,
                       CAWSEndpoint::CBucket::NameFilter filter, bool metadata, std::uint32_t nameFormat,
                       void* user, CCloudInterface::ListCallback cb, void* context) {
  WorkPool::Instance().Post([=] {
    CS3Client client(bucket->core);
    const std::string prefix8 = Utf8(prefix);
    const CString bucketName = Wide(bucket->name);
    std::string token;
    // A store that hands back a token it gave before would make the listing go round for ever.
    std::set<std::string> tokens;
    bool stop = false;
    while (!stop) {
      CS3ListPage page;
      CS3Result r = client.ListObjectsV2(bucket->name, prefix8, "", token, bucket->core->config.listPageSize, page);
      if (!r) {
        Finish(cb, user, context, nameFormat, r.What(), bucketName);
        return;
      }
      // A page that leads back to where an earlier one led repeats what was delivered already.
      if (page.truncated && !tokens.insert(page.nextContinuationToken).second) {
        const std::string text = "the listing of " + bucket->name +
                                 " does not move forward: the store repeated the continuation token " +
                                 page.nextContinuationToken;
        Finish(cb, user, context, nameFormat, text.c_str(), bucketName);
        return;
      }
      std::vector<std::unique_ptr<ListItem>> items;
      for (auto& info : page.objects) {
        CString name = Wide(info.key);
        if (info.key.size() < prefix8.size() || info.key.compare(0, prefix8.size(), prefix8) != 0) continue;
        if (filter && !filter(name)) continue;
        auto item = std::make_unique<ListItem>();
        item->bucket = bucket;
        item->key = info.key;
        item->keyW = name;
        item->size = info.size;
        item->lastModified = info.lastModified;
        item->etag = info.etag;
        item->storageClass = info.storageClass;
        items.push_back(std::move(item));
      }
      if (metadata && !items.empty()) {
        std::mutex lock;
        std::condition_variable cv;
        std::size_t next = 0, running = 0;
        std::vector<CS3Result> results(items.size());
        std::unique_lock<std::mutex> g(lock);
        while (next < items.size() || running > 0) {
          while (next < items.size() && running < kMetadataFetches) {
            const std::size_t i = next++;
            ++running;
            ListItem* item = items[i].get();
            WorkPool::Instance().Post([&, i, item] {
              CS3Result fr = FetchMetadata(*item);
              std::lock_guard<std::mutex> lg(lock);
              results[i] = fr;
              --running;
              cv.notify_all();
            });
          }
          cv.wait(g);
        }
        g.unlock();
        std::vector<std::unique_ptr<ListItem>> kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (results[i]) {
            kept.push_back(std::move(items[i]));
          } else if (results[i].HttpStatus() != 404) {
            Finish(cb, user, context, nameFormat, results[i].What(), bucketName);
            return;
          }
          // An object deleted between the page and its head is simply not there any more.
        }
        items = std::move(kept);
      }
      for (std::size_t i = 0; i < items.size() && !stop; ++i) {
        ObjectState* item = items[i].get();
        stop = cb(user, context, kWord, items[i]->keyW.GetString(), nullptr, nameFormat, items.size() - i - 1, Times,
                  ObjectMetadataGetter, Setter, Uploader, item);
      }
      if (!page.truncated) break;
      token = page.nextContinuationToken;
    }
    Finish(cb, user, context, nameFormat, nullptr, bucketName);
  });
  return CS3Result::Success();
}

}  // namespace pailwire
