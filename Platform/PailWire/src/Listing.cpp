// Listings delivered through the framework's callback: pages followed through continuation
// tokens, names filtered by the archive-object grammar, metadata and tags fetched per object when
// asked (several objects at once, handed on in the store's order), exactly one final call.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>

#include "Internal.h"

namespace pailwire {

namespace {

constexpr const char16_t* kWord = u"list objects";
// Objects whose head and tag requests are in flight at once, across pages.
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

// One listed object on its way to the caller: its head and tags asked for (when metadata is
// wanted), handed on once both answers are in and every object listed before it was handed on.
struct Slot {
  std::unique_ptr<ListItem> item;
  std::uint64_t remaining = 0;  // objects of its page listed after it
  bool ready = false;           // both answers in (or none needed)
  CS3Result head, tags;
};

// What the listing's own thread shares with the requests it has in flight. Held through a
// shared pointer by every request, so an answer can arrive whatever the listing does meanwhile.
struct Pipeline {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> slots;  // listed, not handed on yet, in the store's order
  std::size_t sent = 0;                     // slots at the front whose requests went out
  std::size_t fetching = 0;                 // objects whose answers are not all in
  bool paging = false;                      // a page asked for and not arrived
  bool arrived = false;                     // a page is there to take
  CS3Result pageResult;
  CS3ListPage page;
};

// Asks for an object's head and its tags at once; the slot is ready when both answered.
void Fetch(const std::shared_ptr<Pipeline>& p, const std::shared_ptr<Slot>& slot) {
  auto left = std::make_shared<std::atomic<int>>(2);
  auto answered = [p, slot, left] {
    if (left->fetch_sub(1) != 1) return;
    std::lock_guard<std::mutex> g(p->lock);
    slot->ready = true;
    --p->fetching;
    p->cv.notify_all();
  };
  // The two requests fill different parts of the item: the head its size, times and metadata,
  // the tagging its tags.
  WorkPool::Instance().Post([slot, answered] {
    ObjectState& o = *slot->item;
    HttpRequest rq = ObjectRequest("HEAD", *o.bucket, o.key);
    HttpResponse rs;
    slot->head = o.bucket->core->Execute(rq, rs);
    if (slot->head) TakeHead(o, rs);
    answered();
  });
  WorkPool::Instance().Post([slot, answered] {
    slot->tags = FetchTags(*slot->item);
    answered();
  });
}

}  // namespace

// The listing's thread asks for pages one ahead of what it hands on, keeps the head and tag
// requests of up to kMetadataFetches objects in flight across pages, and hands objects on in the
// store's order as soon as each one's answers are in. An object gone between its page and its
// head is not handed on; any other failure ends the listing there, after the objects before it.
CS3Result StartListing(std::shared_ptr<BucketState> bucket, const CString& prefix,
                       CAWSEndpoint::CBucket::NameFilter filter, bool metadata, std::uint32_t nameFormat,
                       void* user, CCloudInterface::ListCallback cb, void* context) {
  WorkPool::Instance().Post([=] {
    auto p = std::make_shared<Pipeline>();
    const std::string prefix8 = Utf8(prefix);
    const CString bucketName = Wide(bucket->name);
    const std::size_t pageSize = std::max<std::size_t>(1, bucket->core->config.listPageSize);
    std::string token;
    // A store that hands back a token it gave before would make the listing go round for ever.
    std::set<std::string> tokens;
    bool more = true;  // pages left to ask for
    bool stop = false;
    std::string failure;
    CS3Client client(bucket->core);

    std::unique_lock<std::mutex> g(p->lock);
    for (;;) {
      bool moved = false;
      if (p->arrived) {
        moved = true;
        p->arrived = false;
        CS3ListPage page = std::move(p->page);
        const CS3Result r = p->pageResult;
        if (!r) {
          failure = r.Message();
          break;
        }
        // A page that leads back to where an earlier one led repeats what was delivered already.
        if (page.truncated && !tokens.insert(page.nextContinuationToken).second) {
          failure = "the listing of " + bucket->name +
                    " does not move forward: the store repeated the continuation token " +
                    page.nextContinuationToken;
          break;
        }
        more = page.truncated;
        token = page.nextContinuationToken;
        g.unlock();
        std::vector<std::shared_ptr<Slot>> listed;
        for (auto& info : page.objects) {
          CString name = Wide(info.key);
          if (info.key.size() < prefix8.size() || info.key.compare(0, prefix8.size(), prefix8) != 0) continue;
          if (filter && !filter(name)) continue;
          auto slot = std::make_shared<Slot>();
          slot->item = std::make_unique<ListItem>();
          ListItem& item = *slot->item;
          item.bucket = bucket;
          item.key = info.key;
          item.keyW = name;
          item.size = info.size;
          item.lastModified = info.lastModified;
          item.etag = info.etag;
          item.storageClass = info.storageClass;
          slot->ready = !metadata;
          listed.push_back(std::move(slot));
        }
        for (std::size_t i = 0; i < listed.size(); ++i) listed[i]->remaining = listed.size() - i - 1;
        g.lock();
        p->slots.insert(p->slots.end(), listed.begin(), listed.end());
        if (!metadata) p->sent = p->slots.size();
      }
      // The next page is asked for while this one's objects are still being fetched: one page
      // ahead of what is handed on, and always enough objects to keep the fetches going.
      const bool shortOfObjects =
          p->slots.size() < pageSize || (metadata && p->slots.size() - p->sent < kMetadataFetches);
      if (more && !p->paging && shortOfObjects) {
        moved = true;
        p->paging = true;
        client.ListObjectsV2Async(bucket->name, prefix8, "", token, bucket->core->config.listPageSize,
                                  [p](const CS3Result& r, CS3ListPage& page) {
                                    std::lock_guard<std::mutex> lg(p->lock);
                                    p->pageResult = r;
                                    p->page = std::move(page);
                                    p->paging = false;
                                    p->arrived = true;
                                    p->cv.notify_all();
                                  });
      }
      while (p->sent < p->slots.size() && p->fetching < kMetadataFetches) {
        moved = true;
        ++p->fetching;
        Fetch(p, p->slots[p->sent++]);
      }
      if (!p->slots.empty() && p->slots.front()->ready) {
        moved = true;
        std::shared_ptr<Slot> slot = std::move(p->slots.front());
        p->slots.pop_front();
        --p->sent;
        g.unlock();
        if (metadata && !slot->head) {
          // An object deleted between the page and its head is simply not there any more.
          if (slot->head.HttpStatus() != 404) failure = slot->head.Message();
        } else if (metadata && !slot->tags) {
          failure = slot->tags.Message();
        } else {
          stop = cb(user, context, kWord, slot->item->keyW.GetString(), nullptr, nameFormat, slot->remaining, Times,
                    ObjectMetadataGetter, Setter, Uploader, slot->item.get());
        }
        g.lock();
        if (stop || !failure.empty()) break;
      }
      if (!more && !p->paging && !p->arrived && p->slots.empty()) break;
      if (!moved) p->cv.wait(g);
    }
    // Nothing of this listing is still asked for when its final call is made.
    p->cv.wait(g, [&] { return !p->paging && p->fetching == 0; });
    g.unlock();
    Finish(cb, user, context, nameFormat, failure.empty() ? nullptr : failure.c_str(), bucketName);
  });
  return CS3Result::Success();
}

}  // namespace pailwire
