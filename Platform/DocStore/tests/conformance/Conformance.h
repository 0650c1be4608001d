// The one suite every back-end of the document store passes. A back-end takes part with a small
// type giving fresh stores and a way to plant rows behind the store's back:
//
//   struct Backend {
//     static std::string Skip();          // non-empty: why the back-end cannot run here
//     static std::string NewEndpoint();   // endpoint text of a fresh, empty store
//     static std::string Key();           // the key it opens with
//     // Writes a document row as given, bypassing every check, with the back-end's own tool;
//     // false when its storage cannot hold such a row at all.
//     static bool Plant(const std::string& endpoint, const std::string& container, const std::string& pk,
//                       const std::string& id, const std::string& body, const std::string& etag);
//   };
//
// and, in one source of its test program, includes conformance/Cases.h and instantiates the suite:
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, DocStoreConformance, Backend).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DocStore/DocStore.h"

namespace docstore::test {

inline std::string RandomSuffix();

template <typename Backend>
class DocStoreConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = Backend::Skip();
    if (!why.empty()) GTEST_SKIP() << why;
    endpoint = Backend::NewEndpoint();
    container = "c" + RandomSuffix();
    store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->CreateContainer(container, "/id").code, Code::Ok);
  }

  std::unique_ptr<Store> OpenStore(const Options& options = {}) {
    std::unique_ptr<Store> opened;
    Result result = Open(endpoint, Backend::Key(), opened, options);
    EXPECT_TRUE(result.Ok()) << result.Describe();
    return opened;
  }

  std::string endpoint;
  std::string container;
  std::unique_ptr<Store> store;
};

TYPED_TEST_SUITE_P(DocStoreConformance);

}  // namespace docstore::test
