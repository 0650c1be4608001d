#include "KVService/DriveRouting.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "KVService/System.h"

namespace {

struct PendingMount {
  CDrive* drive;
  CMedium* medium;
  COperation* op;
};

// Guards the choice of a free drive together with the record of mounts under way.
std::mutex g_mountMutex;
std::vector<PendingMount> g_pending;

// A mount started by routing. Its entry goes when it ends, before anyone waiting on it wakes, so
// a routing that comes after it finds the medium in the drive (or the drive free again).
class CMountOnDemandOperation : public CDriveOperation {
 public:
  CMountOnDemandOperation(CDrive* drive, CMedium* medium) : CDriveOperation(drive, Mount, medium) {}
  void CompletionCallback(const CStatus&) override {
    std::lock_guard<std::mutex> lock(g_mountMutex);
    g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(),
                                   [this](const PendingMount& p) { return p.op == this; }),
                    g_pending.end());
  }
};

CDrive* Holder(const std::vector<CDrive*>& drives, CMedium* medium) {
  for (CDrive* d : drives)
    if (d->GetMedium() == medium) return d;
  return nullptr;
}

CStatus NoFreeDrive(const char* file, int line, CChanger* changer) {
  CString name = changer ? changer->GetChangerText() : CString();
  if (name.IsEmpty()) name = changer ? kv::Format(u"changer %u", DWORD(changer->GetChangerNumber())) : CString(u"no changer");
  return CErrorGenMessage(file, line, kvcode::TooManyDrives, name);
}

}  // namespace

namespace kvs {

COperationStatus StartMount(CMedium* medium, CDriveGroup* group, CDrive*& drive) {
  drive = nullptr;
  if (!medium || !medium->GetSystem())
    return COperationStatus::Finished(CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"medium")));
  CSystem* system = medium->GetSystem();
  CChanger* changer = medium->GetLocation().pChanger;
  const bool anyDrive = group == nullptr;
  if (anyDrive && changer) group = &changer->GetDriveGroup();

  std::lock_guard<std::mutex> lock(g_mountMutex);
  if (CDrive* d = Holder(anyDrive ? system->GetDriveSet().Snapshot() : group->Snapshot(), medium)) {
    drive = d;
    return {};
  }
  for (const PendingMount& p : g_pending) {
    if (p.medium != medium) continue;
    if (group && !group->Contains(p.drive)) continue;
    drive = p.drive;
    return COperationStatus(p.op);
  }
  if (!group) return COperationStatus::Finished(NoFreeDrive(__FILE__, __LINE__, changer));
  CDrive* free = nullptr;
  for (CDrive* d : group->Snapshot()) {
    if (d->GetMedium() || !d->CResourceGroupMember::IsEnabled()) continue;
    if (std::any_of(g_pending.begin(), g_pending.end(), [d](const PendingMount& p) { return p.drive == d; }))
      continue;
    free = d;
    break;
  }
  if (!free) return COperationStatus::Finished(NoFreeDrive(__FILE__, __LINE__, changer));

  auto* op = new (std::nothrow) CMountOnDemandOperation(free, medium);
  if (!op) return COperationStatus::Finished(CErrorGenMemory(__FILE__, __LINE__, sizeof(CMountOnDemandOperation)));
  // Recorded before it is handed over: its end, on a worker, waits for this lock and then finds
  // the entry to take out.
  g_pending.push_back({free, medium, op});
  COperationStatus status = system->GetScheduler().Process(op);
  if (status.GetOperation() != op) {
    // Refused by the scheduler: it never runs, so its entry would never go.
    g_pending.pop_back();
    return status;
  }
  drive = free;
  return status;
}

CStatus MountedDrive(CMedium* medium, CDriveGroup* group, CDrive*& drive) {
  const COperationStatus status = StartMount(medium, group, drive);
  const CStatus result = status.AwaitCompletion();
  if (result.Failed()) drive = nullptr;
  return result;
}

}  // namespace kvs
