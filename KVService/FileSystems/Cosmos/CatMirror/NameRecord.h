// Name documents of the records collection ("VolumeSet", "Volume", "Cartridge"): the name one
// site gave a volume set, volume or cartridge, which every other site gives its own object of
// that identifier ("id"). The change-feed road applies them here.
//
// A document without its name member, or with an empty one, changes nothing: no object is left
// without a name because a writer left the member out, just as an object registered while no
// site has named it keeps its own name.
#pragma once

#include <functional>
#include <vector>

#include "ComApi.h"
#include "JSONParser.h"
#include "LibService/Status.h"
#include "Win/CString.h"

namespace catmirror {

enum class NameKind { VolumeSet, Volume, Cartridge };

// The kind of a name document, by its "RecordType" compared without regard to case; false for a
// catalogue record.
bool IsNameRecord(const CString& recordType, NameKind& kind);

// A cartridge of this site by its identifier text: S_OK with a reference the caller releases, or
// S_OK with none when there is no such cartridge.
using CartridgeFinder = std::function<HRESULT(const CString& identifier, ICartridge** cartridge)>;

// Sets the object's name when the document's differs (compared exactly). An object that is not
// found, or found more than once, is left alone; so is every object when the name is empty.
// changed tells whether a name was set. A failing COM call is its HRESULT.
svc::CStatus ApplyNameRecord(NameKind kind, const CJSONParser<CString>& record, ISystem* system,
                             const CartridgeFinder& cartridges, bool& changed);

// The volumes of an identifier text (ISystem::FindVolumes), each a reference the caller
// releases. A failing call, or an answer that holds something other than objects, is its HRESULT.
HRESULT FindVolumesById(ISystem* system, const CString& identifier, std::vector<IVolume*>& volumes);
// The system's devices (ISystem::GetDevices), likewise.
HRESULT ListDevices(ISystem* system, std::vector<IDevice*>& devices);

}  // namespace catmirror
