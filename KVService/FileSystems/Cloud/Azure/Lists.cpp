/*
 * Walks an account's containers and a blob's blocks through one iterator interface, with a small
 * position object behind each iterator. The container list requests its first page while it is
 * built and gives every begin() a copy of that page; from there each iterator requests later pages
 * itself, so a failed request can surface while advancing. The block list makes no requests: its
 * iterators index into the vector it was given, so it must outlive them.
 */
#include "Lists.h"

#include <stdexcept>

#include "BlobImpl.h"

namespace blobgate {

namespace {

// Where a container listing stands: the page in hand, the marker it was asked with and the index
// in it. All end positions are equal.
struct ContainerPosition {
  std::shared_ptr<azstore::BlobClient> client;
  azstore::ContainerPage page;
  std::string pageMarker;
  std::size_t index = 0;
  bool atEnd = false;

  // Moves past empty pages (a service may answer one with a marker) to a name or the end.
  void Settle() {
    // With two names and marker "a" on the first page, an empty second page with marker "b" and
    // one name on the third, index 2 requests "a", then "b", and stops at index 0 of the third
    // page.
    while (!atEnd && index >= page.names.size()) {
      if (page.nextMarker.empty()) {
        atEnd = true;
        page = azstore::ContainerPage();
        pageMarker.clear();
        index = 0;
        return;
      }
      pageMarker = page.nextMarker;
      page = client->ListContainers("", pageMarker);
      index = 0;
    }
  }
  bool operator==(const ContainerPosition& o) const {
    if (atEnd || o.atEnd) return atEnd == o.atEnd;
    // The client is not compared, so equal markers and indexes match even across two lists.
    return pageMarker == o.pageMarker && index == o.index;
  }
};

class CContainerIteratorRep : public CCloudList<CString>::CIteratorRep {
 public:
  explicit CContainerIteratorRep(ContainerPosition position) : m_position(std::move(position)) {}
  bool Equals(const CIteratorRep& other) const override {
    auto* o = dynamic_cast<const CContainerIteratorRep*>(&other);
    return o && m_position == o->m_position;
  }
  void Advance() override {
    // An end position may hold no client, as the one from end() does, so it must return before
    // Settle could request a page.
    if (m_position.atEnd) return;
    ++m_position.index;
    m_position.Settle();
  }
  CString* Current() override {
    if (m_position.atEnd) throw std::runtime_error("the listing is at its end");
    // The previous name goes: what the caller was handed stays valid until the next dereference.
    m_current = std::make_unique<CString>(m_position.page.names[m_position.index]);
    return m_current.get();
  }

 private:
  ContainerPosition m_position;
  std::unique_ptr<CString> m_current;
};

class CContainerList : public CCloudList<CString>, public CStorageAccountImpl {
 public:
  explicit CContainerList(const CStorageAccountImpl& account) : CStorageAccountImpl(account) {
    m_first.client = ClientHandle();
    m_first.page = m_first.client->ListContainers("", "");
    // An account without containers settles at the end here, which makes begin() equal end().
    m_first.Settle();
  }
  iterator begin() override { return iterator(std::make_shared<CContainerIteratorRep>(m_first)); }
  iterator end() override {
    ContainerPosition end;
    end.atEnd = true;
    return iterator(std::make_shared<CContainerIteratorRep>(end));
  }

 private:
  ContainerPosition m_first;
};

using Item = CStorageAccount::CBlockBlob::CBlockListItem;

class CBlockIteratorRep : public CCloudList<Item>::CIteratorRep {
 public:
  CBlockIteratorRep(const std::vector<azstore::BlockItem>* blocks, std::size_t index) : m_blocks(blocks), m_index(index) {}
  bool Equals(const CIteratorRep& other) const override {
    auto* o = dynamic_cast<const CBlockIteratorRep*>(&other);
    // Vectors are compared by address, so iterators of two lists differ even when their blocks are
    // the same.
    return o && o->m_blocks == m_blocks && o->m_index == m_index;
  }
  void Advance() override {
    if (m_index < m_blocks->size()) ++m_index;
  }
  Item* Current() override {
    // At the end the index equals the size, and at() throws std::out_of_range.
    const azstore::BlockItem& block = m_blocks->at(m_index);
    // Decoded before the previous item goes, so a bad identifier leaves that one current.
    const std::uint64_t number = DecodeBlockNumber(block.id);
    m_current = std::make_unique<CBlockListItemImpl>(number, block.size);
    return m_current.get();
  }

 private:
  const std::vector<azstore::BlockItem>* m_blocks;
  std::size_t m_index;
  std::unique_ptr<CBlockListItemImpl> m_current;
};

class CBlockList : public CCloudList<Item>, public CStorageAccountImpl {
 public:
  CBlockList(const CStorageAccountImpl& account, std::vector<azstore::BlockItem> blocks)
      : CStorageAccountImpl(account), m_blocks(std::move(blocks)) {}
  iterator begin() override { return iterator(std::make_shared<CBlockIteratorRep>(&m_blocks, 0)); }
  iterator end() override { return iterator(std::make_shared<CBlockIteratorRep>(&m_blocks, m_blocks.size())); }

 private:
  // Iterators keep a pointer to this vector, and their end is its size, so it must not change or
  // move while they are in use.
  std::vector<azstore::BlockItem> m_blocks;
};

}  // namespace

refcnt_ptr<CCloudList<CString>> NewContainerList(const CStorageAccountImpl& account) {
  return MakeHandle<CCloudList<CString>, CContainerList>(account);
}

refcnt_ptr<CCloudList<Item>> NewBlockList(const CStorageAccountImpl& account, std::vector<azstore::BlockItem> blocks) {
  return MakeHandle<CCloudList<Item>, CBlockList>(account, std::move(blocks));
}

}  // namespace blobgate
