/*
 * Gives this site's objects the names that name documents carry. IsNameRecord turns a record type
 * into a kind, and ApplyNameRecord uses that kind to read the name, find the object and pass it to
 * Rename. Volume sets and volumes are looked up through ISystem, whose array answers become typed
 * references in TakeElements; cartridges come from the caller's finder. ApplyNameRecord releases
 * the references it obtains, while FindVolumesById and ListDevices hand theirs to the caller.
 */
#include "NameRecord.h"

#include <vector>

namespace catmirror {

namespace {

using svc::CStatus;

struct CNameMembers {
  const char16_t* recordType;
  const char16_t* nameMember;
};

// Rows stand in the order of NameKind: IsNameRecord casts a row number to the kind and
// ApplyNameRecord indexes with the kind, so reordering either alone would read the wrong member.
constexpr CNameMembers kMembers[] = {
    {u"VolumeSet", u"VolumeSetName"},
    {u"Volume", u"VolumeName"},
    {u"Cartridge", u"CartridgeName"},
};

// The objects of a SAFEARRAY that the system's Find calls answer, queried for iid; the array is
// destroyed. Elements must be objects: any other element type is E_INVALIDARG.
template <class I>
HRESULT TakeElements(SAFEARRAY* array, REFIID iid, std::vector<I*>& out) {
  if (!array) return S_OK;
  VARTYPE vt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(array, &vt);
  // Both accepted types hold pointers derived from IUnknown, which the element read and
  // QueryInterface below depend on.
  if (SUCCEEDED(hr) && vt != VT_DISPATCH && vt != VT_UNKNOWN) hr = E_INVALIDARG;
  LONG low = 0, high = -1;
  if (SUCCEEDED(hr)) hr = SafeArrayGetLBound(array, 1, &low);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &high);
  // Both bounds are inclusive and the lower one need not be 0: bounds 1 and 3 give three elements,
  // 0 and -1 give none.
  for (LONG i = low; SUCCEEDED(hr) && i <= high; ++i) {
    IUnknown* element = nullptr;
    hr = SafeArrayGetElement(array, &i, &element);
    // A null element is skipped without an error; a failed read ends the loop through its
    // condition.
    if (FAILED(hr) || !element) continue;
    I* object = nullptr;
    hr = element->QueryInterface(iid, reinterpret_cast<void**>(&object));
    // SafeArrayGetElement added a reference of its own, so it is released whether or not the query
    // succeeded.
    element->Release();
    if (SUCCEEDED(hr)) out.push_back(object);
  }
  SafeArrayDestroy(array);
  // All or nothing: one failing element releases the whole vector, so out must be empty on entry.
  if (FAILED(hr)) {
    for (I* object : out) object->Release();
    out.clear();
  }
  return hr;
}

// Every object of that identifier.
template <class I>
HRESULT FindAll(ISystem* system, bool sets, const CString& identifier, REFIID iid, std::vector<I*>& found) {
  BSTR id = SysAllocStringLen(identifier.GetString(), UINT(identifier.GetLength()));
  if (!id) return E_OUTOFMEMORY;
  SAFEARRAY* array = nullptr;
  HRESULT hr = sets ? system->FindVolumeSets(id, &array) : system->FindVolumes(id, &array);
  SysFreeString(id);
  if (FAILED(hr)) return hr;
  return TakeElements(array, iid, found);
}

// The one object of that identifier, or none when there is none or more than one.
template <class I>
HRESULT FindOne(ISystem* system, bool sets, const CString& identifier, REFIID iid, I** object) {
  *object = nullptr;
  std::vector<I*> found;
  const HRESULT hr = FindAll(system, sets, identifier, iid, found);
  if (FAILED(hr)) return hr;
  if (found.size() == 1) {
    *object = found[0];
  } else {
    for (I* o : found) o->Release();
  }
  return S_OK;
}

// Gives the object the name unless it has it already.
template <class I>
HRESULT Rename(I* object, const CString& name, bool& changed) {
  BSTR current = nullptr;
  HRESULT hr = object->GetName(&current);
  if (FAILED(hr)) return hr;
  // A null BSTR counts as the empty text, and the stored length is compared rather than a
  // terminator.
  const bool same = std::u16string_view(current ? current : u"", current ? SysStringLen(current) : 0) == name.View();
  SysFreeString(current);
  if (same) return S_OK;
  BSTR text = SysAllocStringLen(name.GetString(), UINT(name.GetLength()));
  if (!text) return E_OUTOFMEMORY;
  hr = object->SetName(text);
  SysFreeString(text);
  if (SUCCEEDED(hr)) changed = true;
  return hr;
}

}  // namespace

HRESULT FindVolumesById(ISystem* system, const CString& identifier, std::vector<IVolume*>& volumes) {
  return system ? FindAll(system, false, identifier, IID_IVolume, volumes) : E_POINTER;
}

HRESULT ListDevices(ISystem* system, std::vector<IDevice*>& devices) {
  if (!system) return E_POINTER;
  SAFEARRAY* array = nullptr;
  const HRESULT hr = system->GetDevices(&array);
  return FAILED(hr) ? hr : TakeElements(array, IID_IDevice, devices);
}

bool IsNameRecord(const CString& recordType, NameKind& kind) {
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    if (recordType.CompareNoCase(kMembers[i].recordType) == 0) {
      kind = NameKind(i);
      return true;
    }
  }
  return false;
}

CStatus ApplyNameRecord(NameKind kind, const CJSONParser<CString>& record, ISystem* system,
                        const CartridgeFinder& cartridges, bool& changed) {
  // Cleared first, so that every early return and failure reports no change.
  changed = false;
  const CString identifier = record.GetText(u"id");
  const CString name = record.GetText(kMembers[std::size_t(kind)].nameMember);
  if (name.IsEmpty()) return {};
  HRESULT hr = S_OK;
  switch (kind) {
    case NameKind::VolumeSet: {
      IVolumeSet* set = nullptr;
      hr = system ? FindOne(system, true, identifier, IID_IVolumeSet, &set) : E_POINTER;
      if (SUCCEEDED(hr) && set) {
        hr = Rename(set, name, changed);
        set->Release();
      }
      break;
    }
    case NameKind::Volume: {
      IVolume* volume = nullptr;
      hr = system ? FindOne(system, false, identifier, IID_IVolume, &volume) : E_POINTER;
      if (SUCCEEDED(hr) && volume) {
        hr = Rename(volume, name, changed);
        volume->Release();
      }
      break;
    }
    case NameKind::Cartridge: {
      ICartridge* cartridge = nullptr;
      // Calling an empty std::function would throw, so a missing finder becomes E_POINTER; system
      // is not needed for this kind.
      hr = cartridges ? cartridges(identifier, &cartridge) : E_POINTER;
      if (SUCCEEDED(hr) && cartridge) {
        hr = Rename(cartridge, name, changed);
        cartridge->Release();
      }
      break;
    }
  }
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  return {};
}

}  // namespace catmirror
