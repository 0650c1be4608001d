// Connection strings, the canonical header order and the encoding of signatures: nothing runs.
#include <algorithm>

#include <gtest/gtest.h>

#include "AzureStorage/AzureStorage.h"
#include "AzureStorage/Signing.h"

namespace {

using azstore::AccountInfo;

// Shared by the parsing cases, the leak check and the Base64 round trip. A replacement must stay
// padded Base64 of full length, and its first 44 characters must still decode, or the half-key
// case fails for another reason.
const std::string kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// The rows also pin that item names match in any case and order, that unknown items are ignored,
// and that scheme and host suffix have defaults.
TEST(AzureAccount, ConnectionStringsGiveTheEndpointAndTheCredential) {
  struct Case {
    std::string text;
    // Without an AccountName the name comes from the endpoint: the first path segment, or the
    // first host label ("other"). basePath keeps its leading slash and loses a trailing one.
    std::string name, scheme, host, basePath;
    bool hasKey;
    // Only a leading '?' is dropped; escapes and a raw '+' stay as stored. The value itself holds
    // '=', so an item divides at its first '=' only.
    std::string sas;
  } cases[] = {
      {"AccountName=acct;AccountKey=" + kKey, "acct", "https", "acct.blob.core.windows.net", "", true, ""},
      {"accountname=acct;ACCOUNTKEY=" + kKey + ";DefaultEndpointsProtocol=http;EndpointSuffix=example.net",
       "acct", "http", "acct.blob.example.net", "", true, ""},
      // Path-style, as the emulator serves it: the account is the first segment.
      {"AccountName=devstoreaccount1;AccountKey=" + kKey + ";BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1/",
       "devstoreaccount1", "http", "127.0.0.1:10000", "/devstoreaccount1", true, ""},
      {"BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;SharedAccessSignature=?sv=2021-08-06&sig=a%2Bb%3D",
       "devstoreaccount1", "http", "127.0.0.1:10000", "/devstoreaccount1", false, "sv=2021-08-06&sig=a%2Bb%3D"},
      {"SharedAccessSignature=sv=1&sig=x+y=;BlobEndpoint=https://other.blob.core.windows.net;Unknown=1",
       "other", "https", "other.blob.core.windows.net", "", false, "sv=1&sig=x+y="},
  };
  for (const auto& c : cases) {
    const AccountInfo a = AccountInfo::Parse(c.text);
    EXPECT_EQ(a.name, c.name) << c.text;
    EXPECT_EQ(a.scheme, c.scheme) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.basePath, c.basePath) << c.text;
    // Only the presence of a key is compared, not its bytes.
    EXPECT_EQ(!a.key.empty(), c.hasKey) << c.text;
    EXPECT_EQ(a.sas, c.sas) << c.text;
  }
}

TEST(AzureAccount, AnUnusableConnectionStringIsNamedWithoutItsSecrets) {
  // Holds '&' and '=' but no ';', so it stays a single item of the connection string.
  const std::string secretSas = "sv=2021&sig=TopSecretSignature";
  struct Case {
    std::string text;
    // A fragment the message must contain, so the wording around it may change.
    std::string says;
  } cases[] = {
      {"AccountName=a", "neither"},
      {"AccountName=a;AccountKey=;SharedAccessSignature=", "neither"},
      {"AccountName=a;AccountKey=" + kKey + ";SharedAccessSignature=" + secretSas, "both"},
      {"AccountName=a;AccountKey=not*base64!SecretKeyText", "Base64"},
      // The key's first 44 characters: Base64, but half a key.
      {"AccountName=a;AccountKey=" + kKey.substr(0, 44), "AccountKey is too short: its 44 characters hold 33 bytes, and "
                                                        "an account's access key has 64 (88 characters); copy it again"},
      {"AccountKey=" + kKey, "AccountName"},
      {"AccountName=a;AccountKey=" + kKey + ";BlobEndpoint=ftp://host/a", "http"},
      {"AccountName=a;AccountKey=" + kKey + ";BlobEndpoint=host-only", "URL"},
      {"AccountName=a;AccountKey=" + kKey + ";BlobEndpoint=http:///a", "host"},
      {"AccountName=a;AccountKey=" + kKey + ";DefaultEndpointsProtocol=gopher", "DefaultEndpointsProtocol"},
  };
  for (const auto& c : cases) {
    try {
      // Parse has to throw here. ADD_FAILURE does not throw, so the remaining rows still run.
      AccountInfo::Parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      // The first 12 characters are enough to catch a message that quotes only part of the key.
      EXPECT_EQ(what.find(kKey.substr(0, 12)), std::string::npos) << what;
      EXPECT_EQ(what.find("SecretKeyText"), std::string::npos) << what;
      EXPECT_EQ(what.find("TopSecretSignature"), std::string::npos) << what;
    }
  }
}

// The service's order, as its refusals show it (the string it expected is in its 403 reply):
// '_' sorts before digits and letters, digits before letters, a name before its extensions.
TEST(AzureSigning, CanonicalHeadersFollowTheServicesOrderNotByteOrder) {
  // In each pair the first name must sort before the second. In ASCII '_' is 0x5F and '0' is 0x30,
  // so a plain string compare would put i0 before i_.
  const std::vector<std::pair<std::string, std::string>> before = {
      {"x-ms-meta-i_", "x-ms-meta-i0"},             // byte order says the opposite
      {"x-ms-meta-foo_bar", "x-ms-meta-foo2_bar"},  // byte order says the opposite
      {"x-ms-meta-a_1", "x-ms-meta-a1"},            // byte order says the opposite
      {"x-ms-meta-a", "x-ms-meta-a_"},
      {"x-ms-meta-a_b", "x-ms-meta-ab"},
      {"x-ms-meta-a9", "x-ms-meta-aa"},
      {"x-ms-date", "x-ms-meta-a"},
      {"x-ms-meta-z", "x-ms-version"},
      {"x-ms-access-tier", "x-ms-blob-type"},
  };
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(azstore::CanonicalHeaderLess(a, b)) << a << " < " << b;
    // Both directions are checked because a sort needs a strict order: one that answers true both
    // ways is undefined behaviour in std::sort.
    EXPECT_FALSE(azstore::CanonicalHeaderLess(b, a)) << b << " < " << a;
  }
  EXPECT_FALSE(azstore::CanonicalHeaderLess("x-ms-date", "x-ms-date"));
}

TEST(AzureSigning, TheStringToSignListsHeadersAndQueryInCanonicalForm) {
  // Given out of order on purpose: x-ms-meta-B1 must come out in lower case, trimmed and after
  // x-ms-meta-b_, while User-Agent must not appear at all.
  const http::HeaderList headers = {{"x-ms-version", "2021-08-06"}, {"x-ms-meta-B1", " two "},
                                    {"x-ms-meta-b_", "one"}, {"Content-MD5", "bWQ1"}, {"x-ms-date", "D"},
                                    {"User-Agent", "ignored"}};
  // The path already begins with the account, as in path-style addressing, and the account name is
  // put before it again, hence /acct/acct. The path keeps its %20, while query values are decoded:
  // QQ%3D%3D becomes QQ==.
  const std::string s = azstore::SharedKeyStringToSign("PUT", "acct", "/acct/c/a%20b", "comp=block&blockid=QQ%3D%3D",
                                                       headers, 12, true);
  // The verb and eleven standard header lines come first, empty ones included; a missing newline
  // would shift every later field. The Date line stays empty because x-ms-date is signed below.
  // The last query line has no newline.
  EXPECT_EQ(s,
            "PUT\n\n\n12\nbWQ1\n\n\n\n\n\n\n\n"
            "x-ms-date:D\nx-ms-meta-b_:one\nx-ms-meta-b1:two\nx-ms-version:2021-08-06\n"
            "/acct/acct/c/a%20b\nblockid:QQ==\ncomp:block");
  // A body of length 0 signs an empty Content-Length line.
  const std::string empty = azstore::SharedKeyStringToSign("PUT", "a", "/c", "", {}, 0, true);
  // Three letters and five newlines: a signed "0" would stand at index 6, where the fourth newline
  // is expected.
  EXPECT_EQ(empty.substr(0, 8), "PUT\n\n\n\n\n");
}

TEST(AzureSigning, ASignatureGoesOutEncodedOnceHoweverItWasStored) {
  const std::string wire = "sv=2021-08-06&se=2030-01-01T00%3A00%3A00Z&sp=rl&sig=ab%2Bc%2Fd%3D";
  // The stored forms are raw, already encoded with a leading '?', and with lower-case escapes and
  // a trailing '&'. %2B must not turn into %252B, and a raw '+' is a plus, not a space.
  for (const std::string stored : {"sv=2021-08-06&se=2030-01-01T00:00:00Z&sp=rl&sig=ab+c/d=",
                                   "?sv=2021-08-06&se=2030-01-01T00%3A00%3A00Z&sp=rl&sig=ab%2Bc%2Fd%3D",
                                   "sv=2021-08-06&se=2030-01-01T00%3a00%3a00Z&sp=rl&sig=ab%2bc/d%3D&"})
    EXPECT_EQ(azstore::NormaliseSas(stored), wire) << stored;
}

TEST(AzureSigning, Base64RoundTripsAndRefusesOtherText) {
  std::vector<std::uint8_t> out;
  // Lengths of 0, 1, 2 and 3 bytes cover each padding. c_str() is needed because a braced list
  // must deduce one element type, here const char*.
  for (const std::string text : {"", "YQ==", "YWI=", "YWJj", kKey.c_str()}) {
    // The vector is reused, so decoding must replace its old contents; appended bytes would spoil
    // the re-encoded text.
    ASSERT_TRUE(azstore::Base64Decode(text, out)) << text;
    EXPECT_EQ(azstore::Base64Encode(out.data(), out.size()), text);
  }
  // In turn: a length that is no multiple of four, too much padding, data after padding, a
  // character outside the alphabet, and padding in front.
  for (const std::string text : {"YQ=", "Y===", "YW=j", "YWJ*", "=YWJ"}) EXPECT_FALSE(azstore::Base64Decode(text, out)) << text;
}

// Dates come from a server: a field out of its range is no date, never the calendar's overflow.
TEST(AzureDates, DatesReadBackAndFieldsOutOfRangeAreNoDate) {
  // 2026-12-15 04:36:51 UTC: 1,797,309,411 s after 1970, which is 11,644,473,600 s after 1601.
  EXPECT_EQ(azstore::ParseHttpDate("Tue, 15 Dec 2026 04:36:51 GMT"), (1797309411ULL + 11644473600ULL) * 10000000ULL);
  // HttpDate takes seconds since 1970, but ParseHttpDate answers 100 ns ticks since 1601, hence
  // the offset and the factor.
  EXPECT_EQ(azstore::ParseHttpDate(azstore::HttpDate(1797309411)), (1797309411ULL + 11644473600ULL) * 10000000ULL);
  // The last second of year 9999 is still a date; one second more is refused below.
  EXPECT_EQ(azstore::ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), (253402300799ULL + 11644473600ULL) * 10000000ULL);
  // Zero means no date. The values at the limits of a 32-bit int would overflow if they reached
  // the arithmetic before a range check.
  for (const char* text : {"Tue, 15 Dec -2147483648 04:36:51 GMT", "Tue, 15 Dec 2147483647 04:36:51 GMT",
                           "Tue, 15 Dec 1600 04:36:51 GMT", "Tue, 15 Dec 10000 04:36:51 GMT",
                           "Tue, 0 Dec 2026 04:36:51 GMT", "Tue, 32 Dec 2026 04:36:51 GMT",
                           "Tue, 15 Dec 2026 24:00:00 GMT", "Tue, 15 Dec 2026 -1:00:00 GMT",
                           "Tue, 15 Dec 2026 04:60:00 GMT", "Tue, 15 Dec 2026 04:36:61 GMT",
                           "Tue, 15 Dec 2026 2147483647:00:00 GMT", "Tue, 15 Dez 2026 04:36:51 GMT", "", "garbage",
                           // carried past the last day of 9999 by the calendar
                           "Fri, 31 Dec 9999 23:59:60 GMT"})
    EXPECT_EQ(azstore::ParseHttpDate(text), 0u) << text;
}

}  // namespace
