// A key vault and token issuer for tests: vault_server.py on loopback, with a certificate made
// for this run and trusted through the client's CA file. The test scripts it per case and reads
// back every request it was sent, on its TLS listener and on its plain one.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Http/Http.h"

namespace vaulttest {

using json = nlohmann::json;

class VaultPeer {
 public:
  VaultPeer() {
    char dir[] = "/tmp/kvvault.XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("no temporary folder");
    m_dir = dir;
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                             " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                             m_dir + "/key.pem -out " + m_dir + "/cert.pem 2>/dev/null";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    Start();
    http::ClientConfig config;
    config.caFile = CaFile();
    m_control = std::make_unique<http::Client>(config);
  }

  ~VaultPeer() {
    m_control.reset();
    close(m_toServer);
    int status = 0;
    waitpid(m_pid, &status, 0);
    std::filesystem::remove_all(m_dir);
  }

  std::string CaFile() const { return m_dir + "/cert.pem"; }
  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(m_httpsPort); }
  std::string PlainBase() const { return "http://127.0.0.1:" + std::to_string(m_httpPort); }
  std::string Challenge() const {
    return "Bearer authorization=\"" + Endpoint() + "/tenant\", resource=\"https://vault.azure.net\"";
  }

  // A new configuration (the documented challenge unless given), an empty log, no tokens.
  void Reset(json config = json::object()) {
    if (!config.contains("challenge")) config["challenge"] = Challenge();
    Control("POST", "/_control/reset", config.dump());
  }
  void Set(const json& changes) { Control("POST", "/_control/set", changes.dump()); }

  // The requests received, oldest first; filtered by listener, method and path prefix when given.
  std::vector<json> Requests(const std::string& listener = "", const std::string& method = "",
                             const std::string& prefix = "") {
    std::vector<json> out;
    for (const json& r : json::parse(Control("GET", "/_control/log", ""))) {
      if (!listener.empty() && r["listener"] != listener) continue;
      if (!method.empty() && r["method"] != method) continue;
      if (r["path"].get<std::string>().rfind(prefix, 0) != 0) continue;
      out.push_back(r);
    }
    return out;
  }
  std::size_t TokenRequests() {
    std::size_t n = 0;
    for (const json& r : Requests("", "POST"))
      if (r["path"].get<std::string>().find("/oauth2/token") != std::string::npos) ++n;
    return n;
  }

 private:
  void Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("no pipe");
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
      execl(VAULT_PYTHON, VAULT_PYTHON, VAULT_SERVER_SCRIPT, cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_toServer = in[1];
    FILE* from = fdopen(out[0], "r");
    if (!from || std::fscanf(from, "%d %d", &m_httpsPort, &m_httpPort) != 2)
      throw std::runtime_error("the vault server did not start");
    std::fclose(from);
  }

  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    http::Request rq;
    rq.method = method;
    rq.host = "127.0.0.1:" + std::to_string(m_httpsPort);
    rq.path = path;
    rq.ownedBody = body;
    http::Response rs;
    http::Attempt a;
    if (!m_control->Execute(rq, rs, a) || rs.status != 200)
      throw std::runtime_error("vault server control failed: " + a.transportError);
    return rs.body;
  }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_toServer = -1;
  int m_httpsPort = 0;
  int m_httpPort = 0;
  std::unique_ptr<http::Client> m_control;
};

// One vault server for all the cases of a suite (each case resets it).
class PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_peer = new VaultPeer(); }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
  }
  static VaultPeer& Peer() { return *s_peer; }

 private:
  static inline VaultPeer* s_peer = nullptr;
};

}  // namespace vaulttest
