// The archive host's side of the services' COM objects (ComWire.h): volumes by name and by volume
// set, catalogue entries, and the tier requests sent to an entry's control interface.
//
// Names as the COM API shows them: a volume of the host is named by its host name, except a
// volume the host found in a container it did not write (the volume set of unclaimed volumes,
// "00000000-NNNNNNNN" in the host's own text), which is named by its volume id text and whose set
// the COM API calls "FFFFFFFF-NNNNNNNN". A change-feed service looks for an ordinary volume under
// its container's name in upper case, the name the archive service gives the volumes it makes:
// an ordinary volume answers to that name besides its own, and a found container to neither.
//
// Catalogue entries: FindEntry("x") is the path "0/x", namespace 0, where the change-feed
// services' catalogue requests put their files; its state is the newest record of that path.
//
// A tier request (control 0x92170) keeps the tier named in the block for the fragment, generation
// and version it names, in the data folder (tiers/<volume id>.tiers), where `kvhost records`
// shows it; the object in the store is not touched (the store changed it already).
//
// Beyond its volumes the host keeps for the COM objects (CHostComState): the names given to
// volume sets and cartridges (in the data folder, com-names), which default to the set's id and
// the container's name; the busy flag of each volume (in memory: a new host starts with every
// volume idle); the mirrors that follow a volume's catalogue (requests 602384 and 602388).
//
// A volume has one cartridge, its container: id "<volume id>-01", its 504-byte information block
// begins with the volume identifier. Every volume is on object storage (type 17); the two flags
// of its property object are true on a volume of this host's system, false on a replica of
// another site's volume. A file of the catalogue is complete, and no file is being written:
// serve archives nothing itself.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveHost.h"
#include "ComWire.h"

// An event a call caused: the source (kind and key, as ComWire.h has them) and the DISPID.
struct HostComEvent {
  kvcom::EventKind kind;
  std::u16string key;
  LONG id;
};

class CHostComState {
 public:
  // Reads the names kept in the data folder.
  explicit CHostComState(const std::string& dataDirectory);
  std::u16string SetName(const std::u16string& id);  // upper-case id; empty: none given
  std::u16string CartridgeName(const std::u16string& id);
  CStatus NameSet(const std::u16string& id, const std::u16string& name);
  CStatus NameCartridge(const std::u16string& id, const std::u16string& name);
  bool IsBusy(ULONGLONG identifier);
  void SetBusy(ULONGLONG identifier, bool busy);
  void Attach(ULONGLONG identifier);
  void Detach(ULONGLONG identifier);
  unsigned Mirrors(ULONGLONG identifier);

 private:
  CStatus Save();
  std::string m_file;
  std::mutex m_lock;
  std::map<std::u16string, std::u16string> m_sets, m_cartridges;
  std::map<ULONGLONG, bool> m_busy;
  std::map<ULONGLONG, unsigned> m_mirrors;
};

// Answers one COM call. The reply status: 0, with result holding the call's HRESULT and result;
// 0xC000000D for input that does not hold together or an operation sent under the other code.
// The events the call caused are added to events (when given). Advise and Unadvise are the
// socket's (HostService.h): E_NOTIMPL here.
LONG AnswerComCall(CArchiveHost& host, CHostComState& state, DWORD code, const BYTE* input, DWORD length,
                   std::vector<BYTE>& result, std::vector<HostComEvent>* events = nullptr);

// Forgets the volume of the identifier (CArchiveHost::ForgetVolume). The reply status as
// AnswerComCall's: 0xC0000225 when no volume has the identifier, otherwise 0 or the host's code.
// The events it caused are added to events: its set changed, and the system's sets when it was
// the last volume of its set.
LONG ForgetHostVolume(CArchiveHost& host, ULONGLONG identifier, std::vector<HostComEvent>& events);

// The tier a tier request left on one fragment of a file version.
struct ArchiveHostFragmentTier {
  std::string path;  // as the request named the entry
  DWORD fragment = 0, generation = 0, version = 0;
  std::string tier;
};

// In path, fragment, generation and version order.
CStatus ListFragmentTiers(CArchiveHost& host, const std::string& volume, std::vector<ArchiveHostFragmentTier>& tiers);
