// Signature Version 4 against the examples the service publishes for S3 (access key
// AKIAIOSFODNN7EXAMPLE, 24 May 2013, region us-east-1, bucket examplebucket).
#include <gtest/gtest.h>

#include "PailWire/SigV4.h"

using namespace pailwire;

namespace {

const char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
const char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kDate[] = "20130524T000000Z";

std::string SignatureOf(const std::string& authorization) {
  const auto pos = authorization.find("Signature=");
  return pos == std::string::npos ? std::string() : authorization.substr(pos + 10);
}

}  // namespace

TEST(SigV4, PublishedGetObjectWithRange) {
  SigV4Request rq;
  rq.method = "GET";
  rq.encodedPath = "/test.txt";
  rq.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", kEmptyPayloadHash},
                {"x-amz-date", kDate}};
  rq.payloadHash = kEmptyPayloadHash;
  SigV4Signer signer(kKeyId, kSecret, "us-east-1", "s3");
  const std::string auth = signer.Authorization(rq, kDate);
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedPutObjectWithPayloadHash) {
  const std::string body = "Welcome to Amazon S3.";
  const std::string hash = HexSha256(body.data(), body.size());
  EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigV4Request rq;
  rq.method = "PUT";
  // The key "test$file.text" travels with '$' escaped.
  rq.encodedPath = "/" + UriEncode("test$file.text", true);
  EXPECT_EQ(rq.encodedPath, "/test%24file.text");
  rq.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-date", kDate},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                {"x-amz-content-sha256", hash}};
  rq.payloadHash = hash;
  SigV4Signer signer(kKeyId, kSecret, "us-east-1", "s3");
  EXPECT_EQ(SignatureOf(signer.Authorization(rq, kDate)),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4, PublishedListObjectsQueryIsSortedAndEncoded) {
  SigV4Request rq;
  rq.method = "GET";
  rq.encodedPath = "/";
  rq.query = {{"prefix", "J"}, {"max-keys", "2"}};
  rq.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-date", kDate},
                {"x-amz-content-sha256", kEmptyPayloadHash}};
  rq.payloadHash = kEmptyPayloadHash;
  EXPECT_EQ(CanonicalQuery(rq.query), "max-keys=2&prefix=J");
  SigV4Signer signer(kKeyId, kSecret, "us-east-1", "s3");
  EXPECT_EQ(SignatureOf(signer.Authorization(rq, kDate)),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, SubresourceWithoutValueSignsAsEmptyValue) {
  SigV4Request rq;
  rq.method = "GET";
  rq.encodedPath = "/";
  rq.query = {{"lifecycle", ""}};
  rq.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-date", kDate},
                {"x-amz-content-sha256", kEmptyPayloadHash}};
  rq.payloadHash = kEmptyPayloadHash;
  SigV4Signer signer(kKeyId, kSecret, "us-east-1", "s3");
  EXPECT_EQ(SignatureOf(signer.Authorization(rq, kDate)),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST(SigV4, EncodingKeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(UriEncode("a-b_c.d~e/f g+h*", true), "a-b_c.d~e/f%20g%2Bh%2A");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("\xC3\xA9", false), "%C3%A9");
}

TEST(SigV4, DefaultPortIsLeftOutOfTheCanonicalHost) {
  struct Case {
    const char* host;
    bool tls;
    const char* expected;
  };
  const Case cases[] = {
      {"s3.example.com:80", false, "s3.example.com"},
      {"s3.example.com:443", true, "s3.example.com"},
      {"s3.example.com:443", false, "s3.example.com:443"},
      {"s3.example.com:80", true, "s3.example.com:80"},
      {"s3.example.com:9000", false, "s3.example.com:9000"},
      {"s3.example.com:8080", true, "s3.example.com:8080"},
      {"s3.example.com", true, "s3.example.com"},
      {"127.0.0.1:80", false, "127.0.0.1"},
      {"[::1]:443", true, "[::1]"},
      {"[::1]:9000", true, "[::1]:9000"},
      {"[::1]", false, "[::1]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CanonicalHost(c.host, c.tls), c.expected) << c.host << (c.tls ? " over TLS" : " over HTTP");
}
