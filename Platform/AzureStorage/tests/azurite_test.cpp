// The client against the azurite that scripts/test starts (path-style endpoint, development
// account). Every test works in containers of its own with a random suffix.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "AzureStorage/AzureStorage.h"
#include "AzureStorage/Signing.h"
#include "AzuriteAccount.h"
#include "TestSas.h"

namespace {

using namespace azstore;

using test::Endpoint;
using test::kAccount;
using test::kKey;
using test::kWhole;

// Ten letters from 'a' to 'z', drawn from one generator that is seeded on the first call and
// carries on from there, so later names in the same run differ. Lower case matters because the
// result goes into container names, where the service refuses capitals.
std::string RandomSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += char('a' + rng() % 26);
  return s;
}

// The account name appears twice: as AccountName and as the first path segment of the endpoint,
// which is what path-style addressing means. Passing another key changes the signature and nothing
// else.
std::string KeyConnection(const std::string& key = kKey) {
  return "AccountName=" + kAccount + ";AccountKey=" + key + ";BlobEndpoint=" + Endpoint() + "/" + kAccount;
}

// Borrows the string's bytes without copying them, so the string must outlive the request.
// Bytes("data") inside a call is fine, since the temporary lives until the full expression ends;
// keeping the returned Upload in a variable would leave it pointing at freed memory.
Upload Bytes(const std::string& s) {
  Upload u;
  u.data = reinterpret_cast<const std::uint8_t*>(s.data());
  u.size = s.size();
  return u;
}

std::string Text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Gives each test a fresh container and a client signed with the account key. The client doubles
// as the sign that set-up got past the skip: TearDown does nothing while it is null.
class Azurite : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, before the client exists. The test body is then left
    // out, but TearDown still runs.
    if (Endpoint().empty()) GTEST_SKIP() << "KV_AZURITE_BLOB_ENDPOINT is not set";
    container = "t" + RandomSuffix();
    client = Make(KeyConnection());
    // CreateContainer answers false for a container that exists already, so this also stops a test
    // from starting in one it doesn't own.
    ASSERT_TRUE(client->CreateContainer(container));
  }
  void TearDown() override {
    if (!client) return;
    // Every delete has a try of its own, so a StorageError from one container doesn't keep the
    // others from being removed, nor fail a test that has already passed.
    for (const auto& c : made) try {
        client->DeleteContainer(c);
      } catch (const StorageError&) {
      }
    try {
      client->DeleteContainer(container);
    } catch (const StorageError&) {
    }
  }
  std::unique_ptr<BlobClient> Make(const std::string& connection, ClientOptions options = {}) {
    // Without a sleep of the caller's own, waits between attempts take no time, so a retried
    // request doesn't slow the tests. A caller that sets one, as the retry test does, keeps it.
    if (!options.sleep) options.sleep = [](std::chrono::milliseconds) {};
    return std::make_unique<BlobClient>(AccountInfo::Parse(connection), std::move(options));
  }
  std::string container;
  // Further containers a test creates, for TearDown to remove. Add the name before creating the
  // container, so that it is cleaned up even when the test stops at the creation.
  std::vector<std::string> made;
  std::unique_ptr<BlobClient> client;
};

TEST_F(Azurite, AWrongKeyIsRefused) {
  // The wrong key must still be well-formed Base64, or HmacSha256Base64 throws
  // std::invalid_argument before a request is signed. 64 bytes encode to 4 * ((64 + 2) / 3) = 88
  // characters, so it is the service that has to refuse it.
  std::vector<std::uint8_t> raw(64, 7);
  auto wrong = Make(KeyConnection(Base64Encode(raw.data(), raw.size())));
  try {
    wrong->ListContainers("", "");
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.Status(), 403);
    // The service says AuthenticationFailed; the emulator says AuthorizationFailure for the same.
    EXPECT_TRUE(e.Code() == "AuthenticationFailed" || e.Code() == "AuthorizationFailure") << e.Code();
    EXPECT_NE(std::string(e.what()), "");
  }
}

// Several metadata headers at once, their names mixing '_', digits and letters of both cases, so
// that only the service's canonical order gets the request signed right.
TEST_F(Azurite, MetadataNamesMixingUnderscoresDigitsAndLettersRoundTrip) {
  // Pairs such as "a_1" and "a1" tell the two orders apart. CanonicalHeaderLess weighs '_' as 22
  // and '1' as 101, so "a_1" comes first; by bytes '1' (0x31) precedes '_' (0x5F) and "a1" would.
  const Metadata metadata = {{"a_1", "one"},  {"a1", "two"},   {"Ab_c", "three"}, {"ab2", "four"}, {"_x", "five"},
                             {"x_", "six"},    {"b_2c", "7"},   {"B2_c", "8"},      {"i_", "9"},     {"i0", "10"},
                             {"foo_bar", "11"}, {"FOO2_BAR", "12"}};
  client->SetContainerMetadata(container, metadata);
  Metadata got;
  Properties props;
  ASSERT_TRUE(client->GetContainerProperties(container, &props, &got));
  // Names come back as they were spelled, whatever case the reply's headers use.
  EXPECT_EQ(got, metadata);
  EXPECT_FALSE(props.etag.empty());

  client->PutBlob(container, "blob one", Bytes("data"), metadata);
  ASSERT_TRUE(client->GetBlobProperties(container, "blob one", nullptr, &got));
  EXPECT_EQ(got, metadata);
  // The last argument asks for the metadata along with the names, so the listing is checked as
  // another way for the spelling to come back.
  const BlobPage page = client->ListBlobs(container, "", "", true);
  ASSERT_EQ(page.blobs.size(), 1u);
  EXPECT_EQ(page.blobs[0].name, "blob one");
  EXPECT_EQ(page.blobs[0].metadata, metadata);

  // Signed in the order z_9, z_a, z9, where sorting by bytes would give z9, z_9, z_a. Setting
  // metadata replaces the whole set: none of the earlier twelve names may remain.
  const Metadata other = {{"z_9", "a"}, {"z9", "b"}, {"Z_a", "c"}};
  client->SetBlobMetadata(container, "blob one", other);
  ASSERT_TRUE(client->GetBlobProperties(container, "blob one", nullptr, &got));
  EXPECT_EQ(got, other);
}

// A line break in a metadata item would end its header and start one of the caller's making:
// refused before anything is sent, and what the store holds stays as it was.
TEST_F(Azurite, MetadataWithALineBreakIsRefusedAndNothingChanges) {
  const Metadata kept = {{"label", "before"}};
  client->SetContainerMetadata(container, kept);
  // The cases are CR LF in a value, a bare LF in a value, an LF in a name, and a NUL. The NUL
  // string needs its explicit length of 8: built from the literal alone it would end at "nul" and
  // be perfectly valid.
  for (const Metadata& bad : {Metadata{{"label", "a\r\nx-ms-meta-injected: 1"}}, Metadata{{"label", "two\nlines"}},
                              Metadata{{"la\nbel", "x"}}, Metadata{{"label", std::string("nul\0byte", 8)}}}) {
    try {
      client->SetContainerMetadata(container, bad);
      ADD_FAILURE() << "accepted: " << bad.begin()->second;
    } catch (const StorageError& e) {
      EXPECT_EQ(e.Code(), "InvalidMetadata");
    }
    EXPECT_THROW(client->PutBlob(container, "blob", Bytes("data"), bad), StorageError);
  }
  Metadata got;
  ASSERT_TRUE(client->GetContainerProperties(container, nullptr, &got));
  EXPECT_EQ(got, kept);
  // The refused PutBlob calls must not have left a blob behind, not even an empty one.
  EXPECT_FALSE(client->GetBlobProperties(container, "blob", nullptr, nullptr));
  // A tab is a character a header value may hold.
  client->SetContainerMetadata(container, {{"label", "a\tb"}});
  ASSERT_TRUE(client->GetContainerProperties(container, nullptr, &got));
  EXPECT_EQ(got, (Metadata{{"label", "a\tb"}}));
}

TEST_F(Azurite, ContainersAndBlobsExistUntilDeleted) {
  EXPECT_FALSE(client->CreateContainer(container)) << "it exists already";
  Properties p;
  EXPECT_TRUE(client->GetContainerProperties(container, &p, nullptr));
  // Last-Modified in 100-ns intervals since 1601: within minutes of this machine's clock.
  const std::uint64_t now = (std::uint64_t(std::time(nullptr)) + 11644473600ULL) * 10000000ULL;
  // Both times are unsigned, so the smaller is taken from the larger; a plain difference would
  // wrap to a huge number when the clocks disagree the other way. 600 * 10,000,000 intervals are
  // ten minutes.
  EXPECT_LT(p.lastModified > now ? p.lastModified - now : now - p.lastModified, 600ULL * 10000000ULL);

  // Names travel percent-encoded and are signed as sent.
  const std::string odd = "d/\xC3\xBC +&=%?#;.txt";
  // The name holds '?' and '#', which unencoded would end the path, '%', which would start an
  // escape, and a two-byte UTF-8 letter. The '/' is part of the blob's name too.
  client->PutBlob(container, odd, Bytes("odd"), {});
  EXPECT_TRUE(client->GetBlobProperties(container, odd, &p, nullptr));
  EXPECT_EQ(p.contentLength, 3u);
  const BlobPage listed = client->ListBlobs(container, "d/\xC3\xBC +", "", false);
  ASSERT_EQ(listed.blobs.size(), 1u);
  EXPECT_EQ(listed.blobs[0].name, odd);
  EXPECT_TRUE(client->DeleteBlob(container, odd));

  EXPECT_FALSE(client->GetBlobProperties(container, "nothing", &p, nullptr));
  EXPECT_FALSE(client->DeleteBlob(container, "nothing"));
  client->PutBlob(container, "x", Bytes("abc"), {});
  EXPECT_TRUE(client->DeleteBlob(container, "x"));
  EXPECT_FALSE(client->DeleteBlob(container, "x"));
  // A missing blob is an ordinary false for GetBlobProperties and DeleteBlob, but GetBlockList has
  // no such answer to give and throws.
  try {
    client->GetBlockList(container, "x");
    ADD_FAILURE() << "a missing blob has a block list";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.Status(), 404);
    EXPECT_EQ(e.Code(), "BlobNotFound");
    EXPECT_NE(std::string(e.what()), "");
  }

  // TearDown will try to delete this container a second time; its catch is there for the error
  // that may bring.
  client->DeleteContainer(container);
  EXPECT_FALSE(client->GetContainerProperties(container, nullptr, nullptr));
}

TEST_F(Azurite, ListingsGoOverPagesWithinTheirPrefix) {
  ClientOptions options;
  options.listPageSize = 2;
  auto paged = Make(KeyConnection(), options);
  // Two of the names, "q/0" and "p", lie outside the prefix "p/" and must not be listed. Each body
  // is the blob's own name, so the listed length can be checked against the name's.
  for (const char* name : {"p/0", "p/1", "p/2", "p/3", "p/4", "q/0", "p"}) paged->PutBlob(container, name, Bytes(name), {{"n", "v"}});
  std::vector<std::string> names;
  std::string marker;
  int pages = 0;
  do {
    // Metadata is requested for the first page alone, which is why the count expected below drops
    // from 1 to 0 on later pages.
    const BlobPage page = paged->ListBlobs(container, "p/", marker, pages == 0);
    EXPECT_LE(page.blobs.size(), 2u);
    for (const auto& b : page.blobs) {
      names.push_back(b.name);
      EXPECT_EQ(b.properties.contentLength, b.name.size());
      EXPECT_EQ(b.properties.blobType, "BlockBlob");
      EXPECT_EQ(b.metadata.size(), pages == 0 ? 1u : 0u);
    }
    EXPECT_TRUE(page.prefixes.empty());
    marker = page.nextMarker;
    // The page count also bounds the loop: a marker that never became empty would otherwise keep
    // the test running for ever.
    ++pages;
  } while (!marker.empty() && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"p/0", "p/1", "p/2", "p/3", "p/4"}));
  // Five matching blobs at two to a page come as 2 + 2 + 1.
  EXPECT_EQ(pages, 3);

  // The random prefix keeps containers of other tests out of the listing; those of the fixture
  // begin with 't'. The digits 0 to 2 are appended in ascending order, so `made` can be compared
  // directly with the sorted listing.
  const std::string prefix = "l" + RandomSuffix();
  for (int i = 0; i < 3; ++i) {
    made.push_back(prefix + std::to_string(i));
    ASSERT_TRUE(paged->CreateContainer(made.back()));
  }
  std::vector<std::string> containers;
  marker.clear();
  pages = 0;
  do {
    const ContainerPage page = paged->ListContainers(prefix, marker);
    containers.insert(containers.end(), page.names.begin(), page.names.end());
    marker = page.nextMarker;
    ++pages;
  } while (!marker.empty() && pages < 10);
  EXPECT_EQ(containers, made);
  EXPECT_EQ(pages, 2);
}

TEST_F(Azurite, RangedShortWholeAndToTheEndReads) {
  std::string data(1000, '\0');
  // The pattern repeats every 23 bytes, which divides none of the offsets except 0, so a read from
  // the wrong place shows up. Byte 100, for example, is 'a' + 100 % 23 = 'i', not 'a'.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  client->PutBlob(container, "r", Bytes(data), {});
  struct Case {
    // A length of 0 means up to the end of the blob; kWhole as the offset asks for the whole blob.
    std::uint64_t offset, length;
    std::string expect;
  } cases[] = {
      {kWhole, 0, data},
      {100, 100, data.substr(100, 100)},
      {900, 0, data.substr(900)},        // to the end
      {950, 100, data.substr(950)},      // the blob ends inside the range: a short read
      {0, 1, data.substr(0, 1)},
  };
  for (const auto& c : cases) {
    Properties p;
    EXPECT_EQ(Text(client->Read(container, "r", c.offset, c.length, &p)), c.expect) << c.offset << "+" << c.length;
    EXPECT_EQ(p.contentLength, 1000u) << "the blob's length, not the range's";
  }
  // Into a bounded buffer: the range fits; a whole read longer than it fails without overrunning.
  std::vector<std::uint8_t> buffer(101, 0xEE);
  Download into;
  into.buffer = buffer.data();
  into.capacity = 100;
  EXPECT_EQ(client->GetRange(container, "r", 10, 100, into), 100u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 100), data.substr(10, 100));
  try {
    client->GetRange(container, "r", kWhole, 0, into);
    ADD_FAILURE() << "an overlong reply was taken";
  } catch (const StorageError& e) {
    // The service did answer with the whole blob, hence 200. The error is the client's own: 1000
    // bytes don't fit into a capacity of 100.
    EXPECT_EQ(e.Status(), 200);
    EXPECT_EQ(e.Code(), "BufferOverflow");
  }
  EXPECT_EQ(buffer[100], 0xEE);
}

// A body stream of libcurl's shape over a string.
struct Source {
  std::string data;
  std::size_t at = 0;
  // Copies what fits and moves on, returning 0 once the data is used up, which libcurl takes as
  // the end of the body. With room for 10 bytes, a body of 17 goes out as 10, 7 and 0.
  static std::size_t Read(char* to, std::size_t size, std::size_t count, void* p) {
    auto* s = static_cast<Source*>(p);
    const std::size_t n = std::min(size * count, s->data.size() - s->at);
    std::memcpy(to, s->data.data() + s->at, n);
    s->at += n;
    return n;
  }
  // Lets a body be sent again from an earlier point. The offset counts from the start whatever the
  // third argument says; returning 0 tells libcurl that the seek worked.
  static int Seek(void* p, std::int64_t offset, int) {
    static_cast<Source*>(p)->at = std::size_t(offset);
    return 0;
  }
};

// The digest in the form Content-MD5 uses: Base64 of the 16 raw bytes, 24 characters, not of their
// hexadecimal text.
std::string Md5Base64(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return Base64Encode(md, n);
}

TEST_F(Azurite, BlocksCommitInTheListedOrderAndTheDigestIsChecked) {
  const std::vector<std::string> parts = {"first block ", "second, streamed ", "third"};
  // The service wants the block ids of one blob to be Base64 and of equal length before encoding;
  // these are 12 characters each.
  const std::vector<std::string> ids = {"YmxrMDAwMA==", "YmxrMDAwMQ==", "YmxrMDAwMg=="};
  client->PutBlock(container, "b", ids[0], Bytes(parts[0]), Md5Base64(parts[0]));
  Source stream{parts[1]};
  Upload streamed;
  streamed.read = Source::Read;
  streamed.seek = Source::Seek;
  streamed.stream = &stream;
  // The size has to be stated, since a stream doesn't tell its length. `stream` itself must stay
  // alive until PutBlock returns, because the upload holds only its address.
  streamed.size = parts[1].size();
  client->PutBlock(container, "b", ids[1], streamed);
  client->PutBlock(container, "b", ids[2], Bytes(parts[2]));
  // Committed as third, first, second, unlike the order of upload, so a client that ignored the
  // list would give different contents.
  const Properties committed = client->PutBlockList(container, "b", {ids[2], ids[0], ids[1]}, {{"k", "v"}});
  EXPECT_FALSE(committed.etag.empty());
  const auto blocks = client->GetBlockList(container, "b");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].id, ids[2]);
  EXPECT_EQ(blocks[1].id, ids[0]);
  EXPECT_EQ(blocks[2].id, ids[1]);
  EXPECT_EQ(blocks[1].size, parts[0].size());
  EXPECT_EQ(Text(client->Read(container, "b", kWhole, 0)), parts[2] + parts[0] + parts[1]);

  const Properties put = client->PutBlob(container, "whole", Bytes("checked"), {}, Md5Base64("checked"));
  EXPECT_EQ(put.contentMd5, Md5Base64("checked"));
  try {
    // A well-formed digest of other text, so the refusal comes from the comparison with the body
    // and not from a malformed header.
    client->PutBlob(container, "bad", Bytes("checked"), {}, Md5Base64("other"));
    ADD_FAILURE() << "a wrong digest was accepted";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.Status(), 400);
    EXPECT_FALSE(e.Code().empty());
  }
}

TEST_F(Azurite, ACopyReportsItsStateAndCarriesTheNewMetadata) {
  client->PutBlob(container, "src blob", Bytes("copied bytes"), {{"old", "1"}});
  // Metadata given with the copy replaces the source's: "old" must be gone from the destination.
  const CopyState started = client->StartCopy(container, "dst", container, "src blob", {{"new_1", "2"}});
  EXPECT_FALSE(started.id.empty());
  EXPECT_TRUE(started.status == CopyStatus::Success || started.status == CopyStatus::Pending);
  Properties p;
  Metadata m;
  ASSERT_TRUE(client->GetBlobProperties(container, "dst", &p, &m));
  EXPECT_EQ(p.copy.id, started.id);
  EXPECT_EQ(p.copy.status, CopyStatus::Success);
  EXPECT_NE(p.copy.source.find("/src%20blob"), std::string::npos) << p.copy.source;
  // Bytes copied over bytes in total; "copied bytes" is 12 long.
  EXPECT_EQ(p.copy.progress, "12/12");
  EXPECT_EQ(m, (Metadata{{"new_1", "2"}}));
  EXPECT_EQ(Text(client->Read(container, "dst", kWhole, 0)), "copied bytes");
}

TEST_F(Azurite, TheRehydratePriorityGoesWithTheTierRequestOnly) {
  std::vector<std::string> lines;
  ClientOptions options;
  options.logLevel = 4;
  options.userAgent = "Tester/1.0";
  options.log = [&](int, const std::string& line) { lines.push_back(line); };
  auto logged = Make(KeyConnection(), options);
  logged->PutBlob(container, "t", Bytes("tiered"), {});
  Properties p;
  ASSERT_TRUE(logged->GetBlobProperties(container, "t", &p, nullptr));
  logged->SetTier(container, "t", "Archive");
  ASSERT_TRUE(logged->GetBlobProperties(container, "t", &p, nullptr));
  EXPECT_EQ(p.accessTier, "Archive");
  // Drops the lines of the requests so far, so that the count below covers just the second tier
  // change and the properties request after it.
  lines.clear();
  logged->SetTier(container, "t", "Hot", "High");
  ASSERT_TRUE(logged->GetBlobProperties(container, "t", &p, nullptr));
  std::vector<std::string> withPriority;
  for (const auto& l : lines)
    if (l.find("x-ms-rehydrate-priority") != std::string::npos) withPriority.push_back(l);
  ASSERT_EQ(withPriority.size(), 1u);
  EXPECT_NE(withPriority[0].find("comp=tier"), std::string::npos);
  EXPECT_NE(withPriority[0].find("x-ms-rehydrate-priority: High"), std::string::npos);
  EXPECT_NE(withPriority[0].find("User-Agent: Tester/1.0"), std::string::npos);
  // Leaving the archive may take effect at once or be reported as still under way; either is
  // accepted.
  EXPECT_TRUE(p.accessTier == "Hot" || p.archiveStatus == "rehydrate-pending-to-hot") << p.accessTier;
}

TEST_F(Azurite, AppendBlobsGrowBlockByBlock) {
  client->CreateAppendBlob(container, "log", {{"kind", "append"}});
  // Appended data needs no commit: the read below sees both blocks, in the order they were sent.
  client->AppendBlock(container, "log", Bytes("one,"));
  client->AppendBlock(container, "log", Bytes("two"));
  Properties p;
  ASSERT_TRUE(client->GetBlobProperties(container, "log", &p, nullptr));
  EXPECT_EQ(p.blobType, "AppendBlob");
  EXPECT_EQ(Text(client->Read(container, "log", kWhole, 0)), "one,two");
}

// A SAS account, its signature stored raw or encoded and holding '+', and one that a source
// hands out afresh for every attempt.
TEST_F(Azurite, ASasAccountWorksHoweverItsSignatureWasStored) {
  test::AccountSas sas;
  for (int i = 0; i < 500; ++i) {
    // Moving the expiry by a second changes the signed text and with it the signature. About half
    // of all signatures contain a '+', so 500 tries are ample.
    sas = test::MakeAccountSas(kAccount, kKey, "rwdlacup", 3600 + i);
    if (sas.signature.find('+') != std::string::npos) break;
  }
  ASSERT_NE(sas.signature.find('+'), std::string::npos);
  const std::string endpoint = "BlobEndpoint=" + Endpoint() + "/" + kAccount;
  std::vector<std::string> lines;
  // First as made, with a raw '+'; then with a leading '?' and the values percent-encoded by
  // NormaliseSas.
  for (const std::string& stored : {sas.query, "?" + NormaliseSas(sas.query)}) {
    ClientOptions options;
    options.logLevel = 4;
    options.log = [&](int, const std::string& line) { lines.push_back(line); };
    auto sasClient = Make(endpoint + ";SharedAccessSignature=" + stored, options);
    // The connection string has no AccountName here, so the name must be taken from the endpoint's
    // path.
    EXPECT_EQ(sasClient->Account().name, kAccount);
    sasClient->PutBlob(container, "s", Bytes("by signature"), {{"a_1", "x"}, {"a1", "y"}});
    EXPECT_EQ(Text(sasClient->Read(container, "s", 3, 0)), "signature");
    EXPECT_EQ(sasClient->ListBlobs(container, "", "", false).blobs.size(), 1u);
    // The copy's source carries the signature: the service reads it as this account.
    EXPECT_EQ(sasClient->StartCopy(container, "s2", container, "s", {}).status, CopyStatus::Success);
    EXPECT_TRUE(sasClient->DeleteBlob(container, "s2"));
  }
  // The log is searched for both spellings, because a signature inside a URL appears encoded.
  const std::string encodedSig = PercentEncode(sas.signature);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(sas.signature), std::string::npos) << line;
    EXPECT_EQ(line.find(encodedSig), std::string::npos) << line;
  }

  int asked = 0;
  ClientOptions options;
  options.sasSource = [&] {
    ++asked;
    return sas.query;
  };
  // The stored signature is useless, so the read can succeed only with the one from sasSource. The
  // client without a source, further down, shows that the stored one really is refused.
  auto sourced = Make(endpoint + ";SharedAccessSignature=sv=2021-08-06&sig=stale", options);
  EXPECT_EQ(Text(sourced->Read(container, "s", kWhole, 0)), "by signature");
  EXPECT_EQ(asked, 1);

  auto stale = Make(endpoint + ";SharedAccessSignature=sv=2021-08-06&sig=stale");
  EXPECT_THROW(stale->Read(container, "s", kWhole, 0), StorageError);
}

TEST_F(Azurite, TheLogNeverShowsTheKeyOrTheSignature) {
  std::vector<std::string> lines;
  ClientOptions options;
  options.logLevel = 4;
  options.log = [&](int, const std::string& line) { lines.push_back(line); };
  auto logged = Make(KeyConnection(), options);
  logged->PutBlob(container, "l", Bytes("x"), {{"m", "v"}});
  logged->Read(container, "l", kWhole, 0);
  // A failing request on purpose, so that error logging is covered as well.
  EXPECT_THROW(logged->GetBlockList(container, "missing"), StorageError);
  std::vector<std::uint8_t> raw(64, 9);
  auto wrong = Make(KeyConnection(Base64Encode(raw.data(), raw.size())), options);
  EXPECT_THROW(wrong->ListContainers("", ""), StorageError);
  ASSERT_GE(lines.size(), 4u);
  bool sawError = false;
  for (const auto& line : lines) {
    // The first 16 characters are enough to search for, and also catch a key that was cut short.
    EXPECT_EQ(line.find(kKey.substr(0, 16)), std::string::npos) << line;
    EXPECT_EQ(line.find("SharedKey"), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization:"), std::string::npos) << line;
    sawError = sawError || line.find("BlobNotFound") != std::string::npos;
  }
  // Shows that the log really recorded the failure; an empty or silent log would pass the checks
  // above without proving anything.
  EXPECT_TRUE(sawError);
}

// The account's policy decides within maxAttempts, the waits go through the sleep seam, and a
// refreshed signature is asked for before every attempt.
TEST_F(Azurite, TheAccountsRetryPolicyAndSignatureSourceServeEveryAttempt) {
  const test::AccountSas sas = test::MakeAccountSas(kAccount, kKey);
  std::vector<std::int64_t> waits;
  int asked = 0, judged = 0;
  ClientOptions options;
  options.maxAttempts = 3;
  options.sleep = [&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); };
  options.sasSource = [&] {
    ++asked;
    return sas.query;
  };
  options.retryPolicy = [&](const http::Request&, const http::Response& rs, const http::Attempt&) {
    ++judged;
    http::Verdict v;
    // Retries a 404, which StorageRetry would not, so the three attempts show that the account's
    // policy is the one in charge.
    v.retry = rs.status == 404;
    v.waitMs = 7;
    return v;
  };
  auto retrying = Make("BlobEndpoint=" + Endpoint() + "/" + kAccount + ";SharedAccessSignature=sig=unused", options);
  try {
    retrying->GetBlockList(container, "missing");
    ADD_FAILURE() << "a missing blob has a block list";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.Status(), 404);
  }
  EXPECT_EQ(judged, 3);
  EXPECT_EQ(asked, 3);
  // Three attempts have two gaps. The policy is asked after the last attempt too, but with
  // maxAttempts used up its verdict brings no further wait.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{7, 7}));
}

TEST(AzureRetry, StorageRetryTakesTheFailuresANewAttemptMayNotMeet) {
  // With the transport intact the status decides: 408, 500, 502, 503 and 504 are retried, while
  // 501 and 505 are not, although they are server errors too. Without a reply the status is 0 and
  // transportRetryable decides.
  struct Case {
    bool transportOk, transportRetryable;
    long status;
    bool retry;
  } cases[] = {{true, false, 408, true},  {true, false, 500, true},  {true, false, 502, true},
               {true, false, 503, true},  {true, false, 504, true},  {true, false, 501, false},
               {true, false, 505, false}, {true, false, 400, false}, {true, false, 403, false},
               {true, false, 404, false}, {true, false, 409, false}, {true, false, 412, false},
               {true, false, 200, false}, {false, true, 0, true},    {false, false, 0, false}};
  for (const auto& c : cases) {
    http::Request rq;
    http::Response rs;
    rs.status = c.status;
    http::Attempt a;
    a.transportOk = c.transportOk;
    a.transportRetryable = c.transportRetryable;
    EXPECT_EQ(StorageRetry(rq, rs, a).retry, c.retry) << c.status << " " << c.transportOk;
  }
}

}  // namespace
