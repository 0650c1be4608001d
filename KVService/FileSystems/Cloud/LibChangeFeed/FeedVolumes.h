// The volumes of a change-feed volume set, each with its medium's name: the name of the cloud
// container the volume mirrors. Both change-feed services find a change's volume this way, and
// PailTide also takes the names before a pass, so that changes of containers no volume mirrors are
// dropped before anything is asked of the cloud about them.
#pragma once

#include <functional>

#include "ComApi.h"
#include "LibService/Status.h"
#include "Win/CString.h"

// Calls `visit` for each volume of the set in the set's order, with the volume, its medium and the
// medium's name, until it answers true. The interfaces are released after the call: a visitor that
// keeps one adds its own reference. Errors: CErrorHRESULT for a failing call; E_INVALIDARG when
// the list is no array of dispatch interfaces (an array of IUnknown that carries the dispatch
// feature and the interface identity is one).
svc::CStatus ForEachFeedVolume(IVolumeSet* set,
                               const std::function<bool(IVolume*, IMedium*, const CString& name)>& visit);
