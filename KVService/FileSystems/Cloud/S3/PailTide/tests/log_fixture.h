// CloudTrail log objects for the tests: records as CloudTrail writes them, gzip-compressed, under
// the keys CloudTrail gives them.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

namespace pailtide_test {

inline std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One S3 data event. extra: further members of requestParameters, as JSON text after a comma.
inline std::string Record(const std::string& name, const std::string& time, const std::string& bucket,
                          const std::string& key, const std::string& extra = "", const std::string& id = "") {
  const std::string eventId = id.empty() ? name + "-" + time + "-" + key : id;
  return "{\"eventVersion\":\"1.09\",\"userIdentity\":{\"type\":\"IAMUser\",\"accountName\":\"x\"},"
         "\"eventTime\":" + Quote(time) + ",\"eventSource\":\"s3.amazonaws.com\",\"eventName\":" + Quote(name) +
         ",\"awsRegion\":\"us-east-1\",\"requestParameters\":{\"bucketName\":" + Quote(bucket) +
         ",\"Host\":\"h\",\"key\":" + Quote(key) + extra + "},\"responseElements\":null,\"eventID\":" +
         Quote(eventId) + ",\"readOnly\":false,\"eventType\":\"AwsApiCall\"}";
}

inline std::string Log(const std::vector<std::string>& records) {
  std::string text = "{\"Records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

// The key CloudTrail gives a log of account 111122223333 in `region` on day yyyy/mm/dd.
inline std::string LogKey(const std::string& region, const std::string& day, const std::string& name) {
  return "AWSLogs/111122223333/CloudTrail/" + region + "/" + day + "/111122223333_CloudTrail_" + region + "_" + name +
         ".json.gz";
}

}  // namespace pailtide_test
