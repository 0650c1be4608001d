// A change feed in azurite, written the way the storage service publishes one: "meta/segments.json"
// with "lastConsumable", hourly manifests "idx/segments/YYYY/MM/DD/hh00/meta.json" with "status"
// and "chunkFilePaths", and chunks as append blobs below "log/". The chunks' Avro is written by
// python3-avro (write_chunks.py), not by the code under test, and the events describe blobs the test
// really made, with the ETags, sizes and times azurite reported for them.
//
// An account has one "$blobchangefeed": the tests that fill it run one at a time (a ctest resource
// lock) and empty it first.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "AzureStorage/AzureStorage.h"

namespace feedtest {

constexpr const char* kFeed = "$blobchangefeed";
constexpr const char* kAccount = "devstoreaccount1";
constexpr const char* kKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline std::string Suffix() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 8; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
  return s;
}

// One event as the feed carries it.
struct Event {
  std::string eventType;
  std::string subject;
  std::string eventTime;
  std::string etag;
  std::uint64_t contentLength = 0;
  std::string blobTier;  // empty: absent
  std::string api;       // empty: "PutBlob"
};

// FILETIME as the feed writes times: "2026-12-15T10:11:12.1234567Z".
inline std::string IsoTime(std::uint64_t fileTime) {
  const time_t seconds = time_t(fileTime / 10000000ull - 11644473600ull);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(text + n, sizeof text - n, ".%07uZ", unsigned(fileTime % 10000000ull));
  return text;
}

inline std::string Subject(const std::string& container, const std::string& blob) {
  return "/blobServices/default/containers/" + container + "/blobs/" + blob;
}

class ChangeFeed {
 public:
  // The feed of azurite's development account, or of the account `account` signed with `key`.
  explicit ChangeFeed(const std::string& account = kAccount, const std::string& key = kKey)
      : m_endpoint(std::getenv("KV_AZURITE_BLOB_ENDPOINT") ? std::getenv("KV_AZURITE_BLOB_ENDPOINT") : ""),
        m_account(account),
        m_client(azstore::AccountInfo::Parse("DefaultEndpointsProtocol=http;AccountName=" + account +
                                             ";AccountKey=" + key + ";BlobEndpoint=" + m_endpoint + "/" + account),
                 azstore::ClientOptions{}) {}

  const std::string& Endpoint() const { return m_endpoint; }
  // Where the account's blob service is: the endpoint followed by the account's name.
  std::string AccountEndpoint() const { return m_endpoint + "/" + m_account; }
  azstore::BlobClient& Client() { return m_client; }

  // An empty feed container.
  void Reset() {
    m_client.CreateContainer(kFeed);
    std::string marker;
    std::vector<std::string> names;
    do {
      azstore::BlobPage page = m_client.ListBlobs(kFeed, "", marker, false);
      for (auto& b : page.blobs) names.push_back(b.name);
      marker = page.nextMarker;
    } while (!marker.empty());
    for (const std::string& n : names) m_client.DeleteBlob(kFeed, n);
  }

  void Put(const std::string& container, const std::string& name, const std::string& text) {
    m_client.PutBlob(container, name, azstore::Upload{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                     {});
  }

  void SetLastConsumable(const std::string& iso) {
    Put(kFeed, "meta/segments.json",
        nlohmann::json{{"version", 0}, {"lastConsumable", iso}, {"storageDiagnostics", {{"version", 0}}}}.dump());
  }

  // The manifest of hour "YYYY/MM/DD/hh00"; paths are given below the container ("log/00/...").
  static std::string Manifest(const std::string& hour) { return "idx/segments/" + hour + "/meta.json"; }
  void PutManifest(const std::string& hour, const std::string& status, const std::vector<std::string>& chunkDirs,
                   bool withContainer = true) {
    nlohmann::json paths = nlohmann::json::array();
    for (const std::string& d : chunkDirs) paths.push_back(withContainer ? std::string(kFeed) + "/" + d : d);
    Put(kFeed, Manifest(hour),
        nlohmann::json{{"version", 0},
                       {"begin", hour},
                       {"intervalSecs", 3600},
                       {"status", status},
                       {"config", {{"version", 0}}},
                       {"chunkFilePaths", paths}}
            .dump());
  }

  // The chunk's bytes as python3-avro writes them (write_chunks.py); blockEvery > 0 ends a block
  // after that many events, else all are one block.
  static std::vector<std::uint8_t> Encode(const std::vector<Event>& events, const std::string& codec = "null",
                                          int blockEvery = 0) {
    nlohmann::json blocks = nlohmann::json::array();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      nlohmann::json j{{"eventType", e.eventType},
                       {"subject", e.subject},
                       {"eventTime", e.eventTime},
                       {"etag", e.etag},
                       {"contentLength", e.contentLength}};
      if (!e.blobTier.empty()) j["blobTier"] = e.blobTier;
      if (!e.api.empty()) j["api"] = e.api;
      if (blocks.empty() || (blockEvery > 0 && i % std::size_t(blockEvery) == 0)) blocks.push_back(nlohmann::json::array());
      blocks.back().push_back(j);
    }
    const nlohmann::json plan = nlohmann::json::array({{{"path", "chunk.avro"}, {"codec", codec}, {"blocks", blocks}}});
    const std::string dir = std::filesystem::temp_directory_path() / ("feedchunk-" + Suffix());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/plan.json") << plan.dump();
    const std::string command =
        std::string(BLOBTIDE_PYTHON) + " " + WRITE_CHUNKS_SCRIPT + " " + dir + "/plan.json " + dir + "/out";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir + "/out/chunk.avro", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    return bytes;
  }

  // Appends bytes [from, to) of a chunk to its append blob, creating it first when from is 0.
  void Append(const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t from = 0,
              std::size_t to = SIZE_MAX) {
    if (from == 0) m_client.CreateAppendBlob(kFeed, path, {});
    to = std::min(to, bytes.size());
    if (to > from) m_client.AppendBlock(kFeed, path, azstore::Upload{bytes.data() + from, to - from});
  }
  void PutChunk(const std::string& path, const std::vector<Event>& events, const std::string& codec = "null") {
    Append(path, Encode(events, codec));
  }

  // A block blob the events can describe, and its creation event.
  Event Created(const std::string& container, const std::string& name, const std::string& data) {
    azstore::Properties p = m_client.PutBlob(
        container, name, azstore::Upload{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, {});
    m_client.GetBlobProperties(container, name, &p, nullptr);
    return Event{"BlobCreated", Subject(container, name), IsoTime(p.lastModified), Unquoted(p.etag),
                 p.contentLength, "Hot", "PutBlob"};
  }
  Event Deleted(const std::string& container, const std::string& name) {
    azstore::Properties p;
    m_client.GetBlobProperties(container, name, &p, nullptr);
    m_client.DeleteBlob(container, name);
    return Event{"BlobDeleted", Subject(container, name), IsoTime(p.lastModified), Unquoted(p.etag), 0, "", "DeleteBlob"};
  }
  static std::string Unquoted(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' ? etag.substr(1, etag.size() - 2) : etag;
  }

 private:
  std::string m_endpoint;
  std::string m_account;
  azstore::BlobClient m_client;
};

}  // namespace feedtest
