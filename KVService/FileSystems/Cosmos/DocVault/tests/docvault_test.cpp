#include <gtest/gtest.h>
TEST(DocVault, Builds) {}
