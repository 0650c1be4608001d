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
#pragma once

#include <string>
#include <vector>

#include "ArchiveHost.h"

// Answers one COM call. The reply status: 0, with result holding the call's HRESULT and result;
// 0xC000000D for input that does not hold together or an operation sent under the other code.
LONG AnswerComCall(CArchiveHost& host, DWORD code, const BYTE* input, DWORD length, std::vector<BYTE>& result);

// The tier a tier request left on one fragment of a file version.
struct ArchiveHostFragmentTier {
  std::string path;  // as the request named the entry
  DWORD fragment = 0, generation = 0, version = 0;
  std::string tier;
};

// In path, fragment, generation and version order.
CStatus ListFragmentTiers(CArchiveHost& host, const std::string& volume, std::vector<ArchiveHostFragmentTier>& tiers);
