// A whole system in a temporary folder: a temporary registry store, a data directory, a CSystem
// with a real scheduler and a poll engine on a manual clock, and helpers that make volumes with a
// catalogue and cloud media. Everything goes when the object goes (the registry is pointed back
// at its default).
//
//   KvTestSystem t;
//   t.Config().SetValue(u"PailCore", u"Write Strategy", DWORD(1));
//   CVolume* v = t.MakeVolume(u"V1");             // catalogue created and open
//   CObjectStore* m = t.MakeMedium(u"bucket-1");  // type "Test", code 17
//   v->AddReplica(m, 0);
//
// Catalogues are made with the traits given to MakeVolume; without any, with KvTestRecord, a
// small record of a path and a block number (partition 0 by block, partition 1 by path).
#pragma once

#include <memory>
#include <string>

#include "KVService/Medium.h"
#include "KVService/System.h"
#include "KVService/UserFile.h"
#include "KVService/Volume.h"
#include "TableStore/FileList.h"

class KvTestRecord : public CFileListFile {
 public:
  explicit KvTestRecord(const char16_t* path = u"", ULONGLONG block = 0);
  INT Compare(const CFileListFile& other, bool caseFlag, int partition) override;
  BYTE GetType(bool withFlags) override;
  BYTE* GetFixedData() override { return m_fixed; }
  DWORD GetFixedSize() override { return sizeof m_fixed; }
  ULONGLONG GetBlock() const;

  static CFileListFile* Allocator(BYTE type);
  static ULONGLONG BlockNumberOf(CFileListFile& record);
  static CCatalogueTraits Traits();

 private:
  BYTE m_fixed[8];
};

class KvTestSystem {
 public:
  static constexpr DWORD SystemId = 0x1234ABCD;

  struct Options {
    unsigned workers = 4;
    bool manualClock = true;
  };
  KvTestSystem() : KvTestSystem(Options()) {}
  explicit KvTestSystem(const Options& options);
  ~KvTestSystem();
  KvTestSystem(const KvTestSystem&) = delete;
  KvTestSystem& operator=(const KvTestSystem&) = delete;

  CSystem& System() { return *m_system; }
  CConfiguration& Config() { return m_system->GetConfiguration(); }
  // Null when the fixture runs on the steady clock.
  CManualPollClock* Clock() { return m_clock.get(); }
  const std::string& Folder() const { return m_folder; }
  std::string DataDirectory() const { return m_folder + "/data"; }

  // A volume of volume set (system id, setNumber), its catalogue created and opened.
  CVolume* MakeVolume(const CString& name, DWORD setNumber = 1, DWORD volumeNumber = 0,
                      const CCatalogueTraits& traits = KvTestRecord::Traits(), bool openCatalogue = true);
  // A namespace of user files, numbered number, in the folder "<Folder()>/files-<number>".
  CKernelInterface* MakeKernelInterface(DWORD number);
  // A cloud medium owned by the system, identified by name (kind 5).
  CObjectStore* MakeMedium(const CString& name, const CString& typeName = CString(u"Test"),
                           DWORD typeCode = CMediumType::Cloud);

 private:
  std::string m_folder;
  std::unique_ptr<CManualPollClock> m_clock;
  std::unique_ptr<CSystem> m_system;
};
