// How long a catalogue takes to open: a list of archive-like records (a 40-byte fixed part,
// paths of some 60 characters, two partitions) is written once, then opened again and again as
// the writer (Open) and as a reader beside it (Attach), each open followed by one find so that the
// list is really usable. The file stays in the page cache, as it does on a host that uses it: what
// is timed is the work of the open, not the disk.
//
// Usage: bench_open [records] [opens] [folder]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TableStore/FileList.h"
#include "Win/Utf.h"

namespace {

using Clock = std::chrono::steady_clock;

class Record : public CFileListFile {
 public:
  explicit Record(std::u16string path = u"", std::uint64_t block = 0) : CFileListFile(std::move(path)) {
    for (int i = 0; i < 8; ++i) m_fixed[i] = BYTE(block >> (8 * i));
  }
  std::uint64_t Block() const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | m_fixed[i];
    return v;
  }
  INT Compare(const CFileListFile& other, bool, int partition) override {
    const auto& o = static_cast<const Record&>(other);
    if (partition == 0) return Block() < o.Block() ? -1 : Block() > o.Block() ? 1 : 0;
    const int c = GetPathString().compare(o.GetPathString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  BYTE GetType(bool) override { return 0x40; }
  bool SetType(BYTE t) override { return t == 0x40; }
  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  static CFileListFile* Make(BYTE) { return new Record(); }

 private:
  BYTE m_fixed[40] = {};
};

struct Header {
  std::uint8_t bytes[2096];
};
using Catalogue = CFileList<Record, Header, CSequentialAllocator, 2, SinglePartition, CSequentialAllocator, &Record::Make>;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Seconds of each of `opens` opens, sorted.
template <class OpenFn>
std::vector<double> Time(int opens, OpenFn&& open) {
  std::vector<double> s;
  for (int i = 0; i < opens; ++i) {
    const auto t0 = Clock::now();
    open();
    s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(s.begin(), s.end());
  return s;
}

void Report(const char* what, const std::vector<double>& s) {
  std::printf("%-28s median %8.3f ms   min %8.3f ms   max %8.3f ms\n", what, 1e3 * s[s.size() / 2], 1e3 * s.front(),
              1e3 * s.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int opens = argc > 2 ? std::atoi(argv[2]) : 50;
  const std::string folder = argc > 3 ? argv[3] : (std::filesystem::temp_directory_path() / "bench_open").string();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::u16string root = kv::Utf8ToUtf16(folder);
  {
    Catalogue list(root.c_str());
    Check(list.Open(u"open", true) == 0, "create");
    list.SetCommitPolicy(4096, 0);
    char path[128];
    for (std::size_t i = 0; i < records; ++i) {
      std::snprintf(path, sizeof path, "1/Projects/%03zu/client%03zu/reports/file_%07zu.pdf", i % 97, (i * 7) % 1000, i);
      Record r(kv::Utf8ToUtf16(path), i + 1);
      Check(list.Append(r) == 0, "append");
    }
    Check(list.Close() == 0, "close");
  }
  const auto size = std::filesystem::file_size(folder + "/open.cat");
  std::printf("records %zu, file %.1f MB, opens %d\n", records, double(size) / 1e6, opens);

  Record key(u"", records / 2 + 1);
  Report("open (writer) + find", Time(opens, [&] {
           Catalogue list(root.c_str());
           Check(list.Open(u"open", false) == 0, "open");
           Check(list.find(0, key)->Block() == key.Block(), "find");
         }));
  Report("attach (reader) + find", Time(opens, [&] {
           Catalogue list(root.c_str());
           Check(list.Attach(u"open") == 0, "attach");
           Check(list.find(0, key)->Block() == key.Block(), "find");
         }));
  std::filesystem::remove_all(folder);
  return 0;
}
