// Times the two roads of catalogue mirroring against a real kvhost serve and the document store;
// bench/catmirror/run sets the scene and puts the figures beside psql COPY of the same rows.
//
//   bench_catmirror make VOLUME-ID N
//       appends N catalogue records of mixed kinds to the local volume VOLUME-ID of the kvhost
//       serve behind $KORVANE_RUN_DIR, through catalogue requests (the volume gives the blocks)
//   bench_catmirror upload ENDPOINT KEY SYSTEM-ID VOLUME-ID N RECORDS-FILE
//       N records of the same mix, block i + 1 for the i-th, into the "Records" collection as the
//       uploader sends them: Add...Record, AwaitCompletion and UpdateVolumeCatalogueRecord per
//       batch of "Upload Batch Size" (256). The volume's own records, as `kvhost records` listed
//       them in RECORDS-FILE, must be the first of them, block for block and kind for kind.
//   bench_catmirror apply ENDPOINT KEY SYSTEM-ID VOLUME-ID LIMIT
//       the volume's records read back by query and applied to its replica at the kvhost serve
//       behind $KORVANE_RUN_DIR through the request serialiser, as the downloader's catch-up does,
//       up to LIMIT records
//
// Each timed mode prints "RESULT MODE RECORDS SECONDS CPU" (CPU: this process's user and system
// seconds), so that the run script can make its table.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CatalogueRecordProcessor.h"
#include "ComApi.h"
#include "CosmosDB.h"
#include "LibService/CatalogueRequest.h"
#include "LibService/KVServiceInterface.h"
#include "RequestSerialiser.h"
#include "Win/LastError.h"
#include "Win/LocalMemory.h"
#include "Win/Security.h"

namespace {

using catmirror::CCosmosDB;
using svc::CatalogueRecordType;
using svc::CStatus;
using Clock = std::chrono::steady_clock;

constexpr LONG kBatchSize = 256;  // "Upload Batch Size" and "Download Batch Size" by default
constexpr LONG kThroughput = 400;
constexpr ULONGLONG kTime = 133745888965000000ULL;  // 2024-10-28
constexpr const char16_t* kSddl = u"O:BAG:SYD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_catmirror: %s\n", what.c_str());
  std::exit(1);
}

void Check(const CStatus& s, const char* what) {
  if (s.Failed()) Die(std::string(what) + ": " + s.GetError()->GetText().ToUtf8());
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One record of the mix. Sixteen in a row: ten archives, then one of every other kind a site
// writes while it works (the volume is never closed, so no sync mark).
struct Record {
  CatalogueRecordType type;
  CString name, newName;
  ULONGLONG size = 0;
  const char* listed;  // the kind as `kvhost records` names it
};

Record MakeRecord(std::size_t i) {
  char text[64];
  const unsigned folder = unsigned(i / 1000);
  auto path = [&](const char* f, std::size_t n) {
    std::snprintf(text, sizeof text, f, folder, unsigned(n));
    return CString::FromUtf8(text);
  };
  Record r{};
  switch (i % 16) {
    case 10:
      r = {CatalogueRecordType::Rename, path("d%04u/f%07u.bin", i - 10), path("d%04u/r%07u.bin", i - 10), 0, "rename"};
      break;
    case 11: r = {CatalogueRecordType::Delete, path("d%04u/f%07u.bin", i - 10), {}, 0, "delete"}; break;
    case 12:
      r = {CatalogueRecordType::SecurityDescriptor, path("d%04u/f%07u.bin", i - 11), {}, 0, "security"};
      break;
    case 13: r = {CatalogueRecordType::CreateDirectory, path("d%04u/n%07u", i), {}, 0, "mkdir"}; break;
    case 14:
      r = {CatalogueRecordType::RenameDirectory, path("d%04u/n%07u", i - 1), path("d%04u/m%07u", i - 1), 0, "mvdir"};
      break;
    case 15: r = {CatalogueRecordType::DeleteDirectory, path("d%04u/m%07u", i - 2), {}, 0, "rmdir"}; break;
    default:
      r = {CatalogueRecordType::Archive, path("0/d%04u/f%07u.bin", i), {}, 4096 + (i * 7919) % 1000000, "archive"};
      break;
  }
  return r;
}

std::vector<BYTE> Descriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &sd, &size))
    Die("the benchmark's SDDL does not convert: " + std::to_string(GetLastError()));
  std::vector<BYTE> out(static_cast<const BYTE*>(sd), static_cast<const BYTE*>(sd) + size);
  LocalFree(sd);
  return out;
}

// The volume of the id text at the kvhost serve behind $KORVANE_RUN_DIR.
IVolume* FindVolume(ISystem* system, const std::string& idText) {
  SAFEARRAY* array = nullptr;
  BSTR id = SysAllocString(CString::FromUtf8(idText).GetString());
  const HRESULT hr = system->FindVolumes(id, &array);
  SysFreeString(id);
  if (FAILED(hr) || !array) Die("FindVolumes " + idText + ": " + std::to_string(hr));
  IVolume* volume = nullptr;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(array, 1, &low);
  SafeArrayGetUBound(array, 1, &high);
  for (LONG i = low; i <= high && !volume; ++i) {
    IDispatch* d = nullptr;
    if (SafeArrayGetElement(array, &i, &d) != S_OK || !d) continue;
    d->QueryInterface(IID_IVolume, reinterpret_cast<void**>(&volume));
    d->Release();
  }
  SafeArrayDestroy(array);
  if (!volume) Die("no volume " + idText + " at the kvhost serve of $KORVANE_RUN_DIR");
  return volume;
}

ISystem* System() {
  ISystem* system = nullptr;
  if (FAILED(CreateSystem(&system)) || !system) Die("no kvhost serve behind $KORVANE_RUN_DIR");
  return system;
}

void Result(const char* mode, std::size_t records, double seconds, double cpu) {
  std::printf("RESULT %s %zu %.3f %.3f\n", mode, records, seconds, cpu);
}

int Make(const std::string& volumeId, std::size_t count) {
  ISystem* system = System();
  IVolume* volume = FindVolume(system, volumeId);
  const ULONGLONG identifier = GetVolumeIdentifier(volume);
  volume->Release();
  system->Release();
  if (!identifier) Die("the volume " + volumeId + " has no identifier");
  svc::CKVServiceInterface client;
  const std::vector<BYTE> descriptor = Descriptor();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const Record rec = MakeRecord(i);
    svc::CCatalogueRequest r;
    r.Type = rec.type;
    r.VolumeIdentifier = identifier;
    r.Name = rec.name;
    r.NewName = rec.newName;
    r.Generation = r.Version = 1;
    r.OldGeneration = r.OldVersion = r.NewGeneration = r.NewVersion = 1;
    r.FileSize = r.FragmentFileSize = r.FragmentSize = rec.size;
    r.CreationTime = r.ModificationTime = kTime + i;
    if (rec.type == CatalogueRecordType::SecurityDescriptor) {
      r.SecurityInformation = 7;
      r.SecurityDescriptor = descriptor;
    }
    if (!r.Send(client)) Die("record " + std::to_string(i) + ": error " + std::to_string(GetLastError()));
  }
  std::printf("made %zu records in %.1f s\n", count, std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

void Connect(CCosmosDB& cosmos, const std::string& endpoint, const std::string& key, const std::string& systemId,
             const std::string& volumeId) {
  Check(cosmos.Connect(u"Records", CString::FromUtf8(systemId), CString::FromUtf8(endpoint), CString::FromUtf8(key),
                       kBatchSize),
        "Connect");
  Check(cosmos.CreateCollection(kThroughput), "CreateCollection");
  Check(cosmos.SetVolumeId(CString::FromUtf8(volumeId)), "SetVolumeId");
}

// The block and kind of every record of `kvhost records` output, in order.
std::vector<std::pair<ULONGLONG, std::string>> ListedRecords(const std::string& file) {
  std::ifstream in(file);
  if (!in) Die("cannot read " + file);
  std::vector<std::pair<ULONGLONG, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string block, kind;
    if (!std::getline(fields, block, '\t') || !std::getline(fields, kind, '\t') || block == "tier") continue;
    out.emplace_back(std::strtoull(block.c_str(), nullptr, 10), kind);
  }
  return out;
}

int Upload(const std::string& endpoint, const std::string& key, const std::string& systemId,
           const std::string& volumeId, std::size_t count, const std::string& recordsFile) {
  const auto listed = ListedRecords(recordsFile);
  if (listed.size() > count) Die("the volume holds more records than the upload sends");
  std::vector<Record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(MakeRecord(i));
    if (i < listed.size() && (listed[i].first != i + 1 || listed[i].second != records.back().listed))
      Die("record " + std::to_string(i) + " is a " + listed[i].second + " of block " +
          std::to_string(listed[i].first) + " in the catalogue, the mix has a " + records.back().listed +
          " of block " + std::to_string(i + 1));
  }
  CCosmosDB cosmos;
  Connect(cosmos, endpoint, key, systemId, volumeId);

  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  ULONGLONG from = 0;
  Check(cosmos.GetHighestBlockNumber(from), "GetHighestBlockNumber");
  double charge = 0;
  Check(cosmos.AwaitCompletion(charge), "AwaitCompletion");
  // The blocks already uploaded from there on (none on a fresh collection, but the query runs).
  Check(cosmos.CreateQueryFromBlockNumber(from), "CreateQueryFromBlockNumber");
  BSTR text = nullptr;
  for (;;) {
    Check(cosmos.GetQueryRecord(text), "GetQueryRecord");
    if (!text || !SysStringLen(text)) break;
  }
  SysFreeString(text);
  std::size_t next = 0, uploaded = 0;
  while (next < records.size()) {
    const std::size_t end = std::min(records.size(), next + std::size_t(kBatchSize));
    for (; next < end; ++next) {
      const Record& r = records[next];
      const ULONGLONG block = next + 1;
      if (block <= from) continue;
      CStatus s;
      switch (r.type) {
        case CatalogueRecordType::Archive:
          s = cosmos.AddArchiveRecord(block, r.name, r.size, r.size, r.size, kTime + next, kTime + next, 0, 1, 1);
          break;
        case CatalogueRecordType::Rename: s = cosmos.AddRenameRecord(block, 0, r.name, r.newName, 1, 1, 1, 1); break;
        case CatalogueRecordType::Delete: s = cosmos.AddDeleteRecord(block, 0, r.name, 1, 1); break;
        case CatalogueRecordType::SecurityDescriptor:
          s = cosmos.AddSecurityDescriptorRecord(block, 0, r.name, false, 1, 1, 7, kSddl);
          break;
        case CatalogueRecordType::CreateDirectory:
          s = cosmos.AddCreateDirectoryRecord(block, 0, r.name, kTime + next);
          break;
        case CatalogueRecordType::RenameDirectory:
          s = cosmos.AddRenameDirectoryRecord(block, 0, r.name, r.newName);
          break;
        case CatalogueRecordType::DeleteDirectory: s = cosmos.AddDeleteDirectoryRecord(block, 0, r.name); break;
        default: Die("a kind the mix does not make");
      }
      Check(s, "Add...Record");
      ++uploaded;
    }
    Check(cosmos.AwaitCompletion(charge), "AwaitCompletion");
    VARIANT result;
    VariantInit(&result);
    Check(cosmos.UpdateVolumeCatalogueRecord(end, result), "UpdateVolumeCatalogueRecord");
    VariantClear(&result);
  }
  Result("upload", uploaded, std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu0);
  return 0;
}

class Target : public svc::CTraceLoggable {
 public:
  std::string GetTraceName() const override { return "Download"; }
};

int Apply(const std::string& endpoint, const std::string& key, const std::string& systemId,
          const std::string& volumeId, std::size_t limit) {
  ISystem* system = System();
  IVolume* replica = FindVolume(system, volumeId);
  const ULONGLONG identifier = GetVolumeIdentifier(replica);
  if (!identifier) Die("the replica of " + volumeId + " has no identifier");
  CCosmosDB cosmos;
  Connect(cosmos, endpoint, key, systemId, volumeId);
  Target target;
  std::size_t applied = 0;
  {
    catmirror::CRequestSerialiser serialiser(svc::CKVServiceInterface(), replica, identifier);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    ULONGLONG highest = 0, next = 0;
    double charge = 0;
    Check(cosmos.GetHighestBlockNumber(highest), "GetHighestBlockNumber");
    Check(cosmos.AwaitCompletion(charge), "AwaitCompletion");
    Check(serialiser.GetNextBlock(next), "GetNextBlock");
    Check(cosmos.CreateQueryFromBlockNumber(next), "CreateQueryFromBlockNumber");
    BSTR text = nullptr;
    while (applied < limit) {
      Check(cosmos.GetQueryRecord(text), "GetQueryRecord");
      const UINT length = text ? SysStringLen(text) : 0;
      if (!length) break;
      const catmirror::CRecord record(CString(std::u16string(text, length)));
      if (record.GetText(u"RecordType").View() == u"VolumeCatalogue") continue;
      ULONGLONG block = 0;
      Check(record.GetULongLong(u"BlockNumber", block), "BlockNumber");
      Check(serialiser.Submit(record, block > highest, &target, catmirror::TRACE_AREA_DOWNLOAD), "Submit");
      ++applied;
    }
    SysFreeString(text);
    Check(cosmos.AwaitCompletion(charge), "AwaitCompletion");
    Result("apply", applied, std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds() - cpu0);
    if (serialiser.KeptCount()) Die(std::to_string(serialiser.KeptCount()) + " records still wait for their turn");
  }
  replica->Release();
  system->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make") return Make(a[1], std::strtoull(a[2].c_str(), nullptr, 10));
  if (a.size() == 7 && a[0] == "upload")
    return Upload(a[1], a[2], a[3], a[4], std::strtoull(a[5].c_str(), nullptr, 10), a[6]);
  if (a.size() == 6 && a[0] == "apply") return Apply(a[1], a[2], a[3], a[4], std::strtoull(a[5].c_str(), nullptr, 10));
  std::fprintf(stderr,
               "usage: bench_catmirror make VOLUME-ID N\n"
               "       bench_catmirror upload ENDPOINT KEY SYSTEM-ID VOLUME-ID N RECORDS-FILE\n"
               "       bench_catmirror apply ENDPOINT KEY SYSTEM-ID VOLUME-ID LIMIT\n");
  return 2;
}
