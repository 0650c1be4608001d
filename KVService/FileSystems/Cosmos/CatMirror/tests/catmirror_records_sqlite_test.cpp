// The records members over the embedded back-end: one SQLite file per test.
#include "RecordsCases.h"

namespace catmirror::test {

struct SqliteBackend {
  static std::string Skip() { return ""; }
  static std::string NewEndpoint() {
    static const std::string folder = [] {
      std::string f = (std::filesystem::temp_directory_path() / ("catmirror-store-" + RandomName())).string();
      std::filesystem::create_directories(f);
      return f;
    }();
    return "sqlite:" + folder + "/" + RandomName() + ".db";
  }
  static std::string Key() { return "sqlite-test-key-Zq7"; }
  static bool DropConnections(const std::string&) { return false; }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, RecordsMembers, SqliteBackend);

}  // namespace catmirror::test
