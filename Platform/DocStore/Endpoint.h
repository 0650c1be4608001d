// Which back-end an endpoint text names, and how to reach it. Kept apart from the back-ends so
// that the rules (and their tests) are one piece, whichever back-ends are built.
#pragma once

#include <memory>
#include <string>

#include "DocStore/DocStore.h"

namespace docstore {

struct Endpoint {
  enum class Kind { Sqlite, Postgres };
  Kind kind = Kind::Sqlite;
  // Sqlite: the database file.
  std::string path;
  // Postgres: the URI as given (it holds no password: the key is sent apart), the host named
  // (empty for the local socket), whether that host is this machine, and the sslmode to send:
  // "verify-full" unless the host is loopback or the URI sets one (then empty: the URI's applies).
  std::string uri;
  std::string host;
  bool loopback = false;
  std::string sslmode;
};

// Reads an endpoint text. "http(s)://host" names $KORVANE_DOCSTORE/<host>.db (default folder
// /var/lib/korvane/docstore), the host lower-cased. Anything else is a StoreError saying why.
KV_DOCSTORE_API Result ParseEndpoint(const std::string& text, Endpoint& endpoint);

// The back-ends. Each checks the key its own way; neither ever traces it.
Result OpenSqlite(const Endpoint& endpoint, const std::string& key, const Options& options,
                  std::unique_ptr<Store>& store);
Result OpenPostgres(const Endpoint& endpoint, const std::string& key, const Options& options,
                    std::unique_ptr<Store>& store);

}  // namespace docstore
