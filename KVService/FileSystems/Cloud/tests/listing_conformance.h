// The listing contract every container back-end keeps, written once: a listing (a bucket
// medium's CCloudContainer::ListObjectsAsync, a blob container's ListBlobsAsync: the same
// arguments and the same CCloudInterface::ListCallback) filters names by the archive's
// object-name grammar (group count and name format), hands back user, context and name format
// unchanged, delivers metadata when asked, stops when the callback says so, and ends every listing
// that started with exactly one final call — without name and error when it ended, with the error
// text when it failed.
//
// A back-end joins the suite by instantiating it with a type that provides a fresh, empty
// container per test:
//
//   struct Backend {
//     bool Available(std::string& why);  // false: the test is skipped (no server)
//     void SetUp();                      // makes the container (gtest assertions allowed)
//     void TearDown();
//     // Starts a listing of the container; a listing that could not start is a failed status.
//     CStatus List(const CString& prefix, DWORD groups, bool metadata, DWORD format, void* user,
//                  CCloudInterface::ListCallback callback, void* context);
//     void Put(const std::string& name, const std::map<std::string, std::string>& metadata = {});
//     void BreakListing();               // from now on the container's listing requests fail
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(S3, ListingConformance, ::testing::Types<Backend>);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CloudInterface.h"
#include "KVService/Status.h"
#include "conformance_support.h"

namespace listingtest {

// What one listing delivered.
struct Listed {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::string> names;           // in delivery order
  std::map<std::string, std::string> versions;  // "Korvane_Version" by name, when metadata was asked
  std::map<std::string, std::string> unset;     // a metadata item nobody set, by name
  std::vector<std::string> finals;          // "end" or the error text, one per final call
  std::set<DWORD> formats;                  // name formats handed back
  std::set<void*> contexts;
  int callsAfterFinal = 0;
  int stopAfter = 0;  // > 0: the callback asks to stop once it has seen this many names
  bool metadata = false;

  static bool OnListed(void* user, void* context, const char16_t*, const char16_t* name, const char* error,
                       std::uint32_t format, std::uint64_t, CCloudInterface::TimesGetter,
                       CCloudInterface::MetadataGetter get, CCloudInterface::MetadataSetter,
                       CCloudInterface::MetadataUploader, void* item) {
    auto* l = static_cast<Listed*>(user);
    std::lock_guard<std::mutex> g(l->lock);
    l->contexts.insert(context);
    l->formats.insert(format);
    if (!l->finals.empty()) ++l->callsAfterFinal;
    if (error || !name) {
      l->finals.push_back(error ? std::string(error) : std::string("end"));
      l->ended.notify_all();
      return false;
    }
    const std::string n = CString(name).ToUtf8();
    l->names.push_back(n);
    if (l->metadata && get) {
      const char16_t* v = get(item, u"Korvane_Version");
      l->versions[n] = v ? CString(v).ToUtf8() : "(none)";
      const char16_t* u = get(item, u"Korvane_Unset");
      l->unset[n] = u ? CString(u).ToUtf8() : "(none)";
    }
    return l->stopAfter > 0 && int(l->names.size()) >= l->stopAfter;
  }
  bool WaitForEnd() {
    std::unique_lock<std::mutex> g(lock);
    return ended.wait_for(g, std::chrono::seconds(60), [&] { return !finals.empty(); });
  }
};

template <class Backend>
class ListingConformance : public conformance::BackendTest<Backend> {
 protected:
  void TearDown() override {
    // A stray call after a final call would have arrived by now: the listings below outlived the
    // later ones of the test.
    for (const auto& l : listings) {
      std::lock_guard<std::mutex> g(l->lock);
      EXPECT_EQ(l->finals.size(), 1u);
      EXPECT_EQ(l->callsAfterFinal, 0);
    }
    conformance::BackendTest<Backend>::TearDown();
  }
  // Lists and waits for the final call; the record lives until the test's end.
  Listed& List(const std::string& prefix, DWORD groups, DWORD format, bool metadata = false, int stopAfter = 0) {
    listings.push_back(std::make_unique<Listed>());
    Listed& l = *listings.back();
    l.metadata = metadata;
    l.stopAfter = stopAfter;
    CStatus s = this->backend.List(CString::FromUtf8(prefix), groups, metadata, format, &l, &Listed::OnListed, &context);
    EXPECT_FALSE(s.Failed()) << s.Describe().ToUtf8();
    if (s.Succeeded()) {
      EXPECT_TRUE(l.WaitForEnd()) << "the listing never ended";
    }
    return l;
  }

  int context = 0;
  std::vector<std::unique_ptr<Listed>> listings;
};

TYPED_TEST_SUITE_P(ListingConformance);

// The grammar of archive object names: the rest after the prefix is exactly N groups of "-" and
// hexadecimal digits (name format 1), or nothing at all (any other format); N 0 takes every name.
TYPED_TEST_P(ListingConformance, NamesFollowTheObjectNameGrammar) {
  for (const char* name : {"F", "F.old", "F-0-1", "F-0-1-1", "F-A-1F-2", "F-b-c-d", "F-0-1-1-1", "F-0-1-x",
                           "G-0-1-1"})
    this->backend.Put(name);
  using Names = std::set<std::string>;
  const struct {
    DWORD groups, format;
    Names expected;
  } cases[] = {
      {3, 1, Names{"F-0-1-1", "F-A-1F-2", "F-b-c-d"}},
      {3, 2, Names{"F"}},
      {3, 0, Names{"F"}},
      {2, 1, Names{"F-0-1"}},
      {0, 1, Names{"F", "F.old", "F-0-1", "F-0-1-1", "F-A-1F-2", "F-b-c-d", "F-0-1-1-1", "F-0-1-x"}},
      {0, 2, Names{"F", "F.old", "F-0-1", "F-0-1-1", "F-A-1F-2", "F-b-c-d", "F-0-1-1-1", "F-0-1-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("groups " + std::to_string(c.groups) + " format " + std::to_string(c.format));
    Listed& l = this->List("F", c.groups, c.format);
    std::lock_guard<std::mutex> g(l.lock);
    EXPECT_EQ(Names(l.names.begin(), l.names.end()), c.expected);
    EXPECT_EQ(l.names.size(), c.expected.size()) << "a name delivered twice";
    EXPECT_EQ(l.finals, std::vector<std::string>{"end"});
    EXPECT_EQ(l.formats, std::set<DWORD>{c.format});
    EXPECT_EQ(l.contexts, std::set<void*>{&this->context});
  }
}

TYPED_TEST_P(ListingConformance, MetadataComesWhenAskedAndAnUnsetItemIsEmpty) {
  this->backend.Put("M", {{"Korvane_Version", "1-2"}});
  this->backend.Put("M-0-3-4", {{"Korvane_Version", "3-4"}});
  Listed& l = this->List("M", 0, 2, true);
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.versions, (std::map<std::string, std::string>{{"M", "1-2"}, {"M-0-3-4", "3-4"}}));
  EXPECT_EQ(l.unset, (std::map<std::string, std::string>{{"M", ""}, {"M-0-3-4", ""}}));
}

TYPED_TEST_P(ListingConformance, AnEmptyContainerEndsAtOnce) {
  Listed& l = this->List("", 0, 1);
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_TRUE(l.names.empty());
  EXPECT_EQ(l.finals, std::vector<std::string>{"end"});
}

// A callback that asks to stop gets no further object, and the listing still ends once.
TYPED_TEST_P(ListingConformance, TheCallbackStopsTheListing) {
  for (const char* name : {"S-1", "S-2", "S-3", "S-4"}) this->backend.Put(name);
  Listed& l = this->List("S", 0, 1, false, 2);
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_EQ(l.names.size(), 2u);
  EXPECT_EQ(l.finals, std::vector<std::string>{"end"});
}

// A failed request is the one final call, with the store's text; nothing follows it.
TYPED_TEST_P(ListingConformance, AFailedListingEndsWithOneErrorCall) {
  this->backend.Put("E-0-1-1");
  this->backend.BreakListing();
  Listed& l = this->List("E", 3, 1);
  // Another listing after it: a late call of the first would have arrived before this one ends.
  this->List("E", 0, 1);
  std::lock_guard<std::mutex> g(l.lock);
  EXPECT_TRUE(l.names.empty());
  ASSERT_EQ(l.finals.size(), 1u);
  EXPECT_NE(l.finals[0], "end");
  EXPECT_FALSE(l.finals[0].empty());
}

REGISTER_TYPED_TEST_SUITE_P(ListingConformance, NamesFollowTheObjectNameGrammar,
                            MetadataComesWhenAskedAndAnUnsetItemIsEmpty, AnEmptyContainerEndsAtOnce,
                            TheCallbackStopsTheListing, AFailedListingEndsWithOneErrorCall);

}  // namespace listingtest
