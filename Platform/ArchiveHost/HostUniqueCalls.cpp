// Vendor-unique operations called on a volume's drive or medium.

#include "HostInternal.h"

using namespace hostinternal;

CStatus CArchiveHost::CallUniqueOperations(const ArchiveHostUniqueTarget& target,
                                           const std::vector<ArchiveHostUniqueCall>& calls,
                                           std::vector<ArchiveHostUniqueOutcome>& outcomes) {
  outcomes.clear();
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    auto findStore = [&](const std::string& serial) -> Endpoint* {
      for (auto& e : m_endpoints)
        if (SameNoCase(e->serial, serial)) {
          AwaitInventory(*e);
          return e.get();
        }
      return nullptr;
    };
    auto findMedium = [&](const std::string& serial, const std::string& bucket, CMedium*& medium) -> CStatus {
      Endpoint* e = findStore(serial);
      if (!e) return NoSuchStore(__FILE__, __LINE__, serial);
      medium = FindBucket(*e, bucket);
      if (!medium) return NoSuchContainer(__FILE__, __LINE__, bucket + " of " + serial);
      return {};
    };
    Endpoint* e = findStore(target.serial);
    if (!e) return NoSuchStore(__FILE__, __LINE__, target.serial);
    CMedium* medium = nullptr;
    if (!target.bucket.empty()) {
      CStatus s = findMedium(target.serial, target.bucket, medium);
      if (s.Failed()) return s;
    }
    // Other media in the store's drives are none of these calls' business: let them go first,
    // so that a drive is free and the container is in none.
    CStatus s = DismountOthers(e->changer, nullptr);
    if (s.Failed()) return s;
    CDriveGroup& drives = e->changer->GetDriveGroup();
    CDrive* drive = nullptr;
    for (std::size_t i = 0; i < drives.Count() && !drive; ++i)
      if (!drives.Get(i)->GetMedium()) drive = drives.Get(i);
    if (!drive) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFreeConnection, W(target.serial));

    HostUniqueTables tables;
    s = LoadUniqueTables(m_options.pluginDirectory, target.library.empty() ? U(drive->GetTypeName()) : target.library,
                         tables);
    if (s.Failed()) return s;
    if (medium) {
      s = Run(*m_system, new CDriveOperation(drive, CDriveOperation::Mount, medium));
      if (s.Failed()) return s;
    }
    for (const ArchiveHostUniqueCall& call : calls) {
      outcomes.emplace_back();
      CMedium* argument = drive->GetMedium();
      if (!call.mediumBucket.empty()) {
        CStatus found = findMedium(call.mediumSerial, call.mediumBucket, argument);
        if (found.Failed()) {
          outcomes.back().status = found;
          continue;
        }
      }
      outcomes.back().status = Guard(__FILE__, __LINE__, [&]() -> CStatus {
        CallUniqueEntry(tables, drive, argument, call, outcomes.back());
        return outcomes.back().status;
      });
      // An entry that needs a container refuses a drive that holds none with its library's
      // words ("block size"): what the caller left out is said too.
      CStatus& told = outcomes.back().status;
      if (!argument && told.GetErrorCode() == kvcode::WrongState && told.GetError())
        told.GetError()->AddInsert(W("the drive holds no container: the call needs --bucket NAME (kvhost media --endpoint " +
                                     target.serial + " lists the containers)"));
    }
    return medium ? Run(*m_system, new CDriveOperation(drive, CDriveOperation::Demount, medium)) : CStatus();
  });
}
