#include <gtest/gtest.h>

#include "DocStore/Endpoint.h"

TEST(DocStoreEndpoint, Placeholder) {
  docstore::Endpoint e;
  EXPECT_TRUE(docstore::ParseEndpoint("sqlite:/tmp/x.db", e).Ok());
}
