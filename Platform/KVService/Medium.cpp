/*
 * Keeps the state of one medium and turns requests on it into operations. Each accessor holds
 * m_mutex for a single read or write and hands values back as copies, so one call is consistent in
 * itself, but a get followed by a set is not one step. Per-partition figures sit in maps keyed by
 * partition number, and the getters read them through Lookup, so that asking about an unknown
 * partition adds no entry. Uploads move the written and remaining counters, while a reset copies
 * the capacity figure back into the remaining one. Mounting is left to kvs::StartMount.
 */
#include "KVService/Medium.h"

#include "KVService/DriveRouting.h"
#include "KVService/Operation.h"

CMedium::CMedium(CSystem* system, const CMediumType& type)
    : CPollable(system), CUIObject(system), m_pSystem(system), m_type(type) {}

// PreDestruct runs in the destructor body, while the members and base classes of CMedium still
// exist.
CMedium::~CMedium() { PreDestruct(); }

CIdentity CMedium::GetIdentity() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_identity;
}
void CMedium::SetIdentity(const CIdentity& identity) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_identity = identity;
}
// Reads m_identity directly: calling GetIdentity with the lock held would deadlock, as std::mutex
// is not recursive.
CString CMedium::GetName() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_identity.GetText();
}
// Changer and slot are copied under one lock, so a caller does not get the changer of one location
// with the slot of another.
CMedium::CLocation CMedium::GetLocation() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_location;
}
void CMedium::SetLocation(const CLocation& location) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_location = location;
}
DWORD CMedium::GetBlockSize() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_blockSize;
}
void CMedium::SetBlockSize(DWORD bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_blockSize = bytes;
}
DWORD CMedium::GetPhysicalBlockSize() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_physicalBlockSize;
}
void CMedium::SetPhysicalBlockSize(DWORD bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_physicalBlockSize = bytes;
}

namespace {
// The caller holds m_mutex. Uses find because operator[] would insert an entry and cannot be
// called on a const map.
ULONGLONG Lookup(const std::map<DWORD, ULONGLONG>& m, DWORD partition, ULONGLONG absent) {
  auto it = m.find(partition);
  return it == m.end() ? absent : it->second;
}
}  // namespace

ULONGLONG CMedium::GetLastWrittenBlock(DWORD partition) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return Lookup(m_lastWritten, partition, NoBlock);
}
// Partition 0 is refused before anything is stored. For other partitions the block replaces the
// old value without a comparison, so it can also move down.
CStatus CMedium::SetLastWrittenBlock(DWORD partition, ULONGLONG block) {
  if (partition == 0)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, kv::Format(u"%d", partition));
  std::lock_guard<std::mutex> l(m_mutex);
  m_lastWritten[partition] = block;
  return {};
}
ULONGLONG CMedium::GetWrittenBytes(DWORD partition) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return Lookup(m_writtenBytes, partition, 0);
}
void CMedium::SetWrittenBytes(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_writtenBytes[partition] = bytes;
}
// The first increment for a partition starts from 0, since operator[] creates a zeroed entry.
// Adding under the lock keeps simultaneous increments from being lost.
void CMedium::IncrementWrittenBytes(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_writtenBytes[partition] += bytes;
}
void CMedium::DecrementWrittenBytes(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  ULONGLONG& v = m_writtenBytes[partition];
  // With 100 written, taking off 30 leaves 70 and taking off 150 leaves 0; a plain unsigned
  // subtraction would wrap to a huge number.
  v = v > bytes ? v - bytes : 0;
}
ULONGLONG CMedium::GetRemainingCapacity(DWORD partition) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return Lookup(m_remaining, partition, 0);
}
void CMedium::SetRemainingCapacity(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_remaining[partition] = bytes;
}
void CMedium::ConsumeRemainingCapacity(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  ULONGLONG& v = m_remaining[partition];
  // A counter of 50 lowered by 80 becomes 0 and then stays there until SetRemainingCapacity or
  // ResetRemainingCapacity gives it a new value.
  if (v != 0) v = v > bytes ? v - bytes : 0;
}
ULONGLONG CMedium::GetCapacityFigure(DWORD partition) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return Lookup(m_capacityFigure, partition, 0);
}
void CMedium::SetCapacityFigure(DWORD partition, ULONGLONG bytes) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_capacityFigure[partition] = bytes;
}
// Without a capacity figure for the partition the counter becomes 0, which means untracked. The
// figure is looked up in the map because GetCapacityFigure would take the same lock again.
void CMedium::ResetRemainingCapacity(DWORD partition) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_remaining[partition] = Lookup(m_capacityFigure, partition, 0);
}
// An index other than 0 or 1 reads as 0, the same as a cleared marker; the setter ignores such an
// index.
BYTE CMedium::GetFormatMarker(int index) const {
  std::lock_guard<std::mutex> l(m_mutex);
  return index == 0 || index == 1 ? m_formatMarkers[index] : 0;
}
void CMedium::SetFormatMarker(int index, BYTE value) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (index == 0 || index == 1) m_formatMarkers[index] = value;
}
CStatus CMedium::GetAlertStatus() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_alertStatus;
}
// ClearAlertStatus also comes through here, overwriting the alert with a default status.
void CMedium::SetAlertStatus(const CStatus& status) {
  status.MarkHandled();  // the alert is how the failure is reported
  std::lock_guard<std::mutex> l(m_mutex);
  m_alertStatus = status;
}
CResourceAffinity CMedium::GetDriveAffinity() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_driveAffinity;
}
void CMedium::SetDriveAffinity(const CResourceAffinity& affinity) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_driveAffinity = affinity;
}
DWORD CMedium::GetReplicaNumber() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_replica;
}
void CMedium::SetReplicaNumber(DWORD replica) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_replica = replica;
}
// The lock covers the pointer only, not the volume it points to once the call has returned.
CVolume* CMedium::GetVolume() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_pVolume;
}
void CMedium::SetVolume(CVolume* volume) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_pVolume = volume;
}
bool CMedium::IsWriteProtected() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_writeProtected;
}
void CMedium::SetWriteProtect(bool on) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_writeProtected = on;
}
DWORD CMedium::GetServiceWord() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_serviceWord;
}
void CMedium::SetServiceWord(DWORD value) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_serviceWord = value;
}
// The flag has no effect. Marking is one way: no method sets m_exported back to false.
CStatus CMedium::Export(bool) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_exported = true;
  return {};
}
bool CMedium::IsExported() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_exported;
}
CStatus CMedium::UpdateUIUpdateState(bool flag) { return UpdateUI(0x97078, flag, 0); }
void CMedium::Dismounted() {}

// Code 0 makes the medium ready for cartridge operations: it ends once the medium is in a drive,
// at once when one already holds it, else with the mount on a free connection of its changer.
COperationStatus CMedium::MediumOperationOperation(const _KV_MEDIUM_OPERATION& request, CPriority, CResourceAffinity,
                                                   CScheduler&) {
  // The refusal is an operation that is already done, so AwaitCompletion on it returns the error
  // at once and no scheduler is involved.
  if (request.Code != 0)
    return COperationStatus::Finished(
        CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported, kv::Format(u"%u", request.Code)));
  CDrive* drive = nullptr;
  return kvs::StartMount(this, nullptr, drive);
}

COperationStatus CMedium::PropertyOperationOperation(CResourceAffinity, CPriority, CScheduler&, _KV_OBJECT_TYPE,
                                                     DWORD, BYTE*, DWORD) {
  return COperationStatus::Finished(CErrorGenMessage(__FILE__, __LINE__, kvcode::NotSupported));
}

CObjectStore::CObjectStore(CSystem* system, const CMediumType& type) : CMedium(system, type) {}
// This part is gone before ~CMedium calls PreDestruct, so cleanup that needs CObjectStore members
// must happen here.
CObjectStore::~CObjectStore() = default;
DWORD CObjectStore::GetDefaultBlockSize() { return 0; }
