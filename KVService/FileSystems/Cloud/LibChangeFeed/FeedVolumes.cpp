// Walking the volumes of a change-feed volume set. See FeedVolumes.h.
#include "FeedVolumes.h"

#include "InterfaceRef.h"

namespace {

// The array feature flag that says an array of IUnknown carries its elements' interface identity.
constexpr USHORT kArrayHasIid = 0x0040;

}  // namespace

// Fetches the whole list once and walks it under a lock, so `visit` runs while the array is
// locked. A failure part way ends the walk with its error, after earlier volumes have already been
// visited.
svc::CStatus ForEachFeedVolume(IVolumeSet* set,
                               const std::function<bool(IVolume*, IMedium*, const CString& name)>& visit) {
  SAFEARRAY* volumes = nullptr;
  HRESULT hr = set->GetVolumes(&volumes);
  if (FAILED(hr)) return SVC_HRESULT_ERROR(hr);
  if (!volumes) return {};
  // Frees the array, and with it the references its elements hold, on every return below.
  struct Destroy {
    SAFEARRAY* a;
    ~Destroy() { SafeArrayDestroy(a); }
  } destroy{volumes};
  VARTYPE vt = VT_EMPTY;
  // If this call fails, vt stays VT_EMPTY and the check below answers E_INVALIDARG.
  SafeArrayGetVartype(volumes, &vt);
  const bool dispatch = vt == VT_DISPATCH || (vt == VT_UNKNOWN && (volumes->fFeatures & FADF_DISPATCH) &&
                                              (volumes->fFeatures & kArrayHasIid));
  if (SafeArrayGetDim(volumes) != 1 || !dispatch) return SVC_HRESULT_ERROR(E_INVALIDARG);
  LONG lower = 0, upper = -1;
  if (FAILED(hr = SafeArrayGetLBound(volumes, 1, &lower)) || FAILED(hr = SafeArrayGetUBound(volumes, 1, &upper)))
    return SVC_HRESULT_ERROR(hr);
  if (FAILED(hr = SafeArrayLock(volumes))) return SVC_HRESULT_ERROR(hr);
  svc::CStatus status;
  // Both bounds are inclusive: 0 and -1 mean an empty array and no visit.
  for (LONG i = lower; i <= upper; ++i) {
    void* element = nullptr;
    if (FAILED(hr = SafeArrayPtrOfIndex(volumes, &i, &element))) {
      status = SVC_HRESULT_ERROR(hr);
      break;
    }
    // Borrowed from the array's slot without a new reference, so it is not released here.
    IDispatch* item = *static_cast<IDispatch**>(element);
    if (!item) continue;
    CInterfaceRef<IVolume> volume;
    if (FAILED(hr = item->QueryInterface(IID_IVolume, reinterpret_cast<void**>(&volume)))) {
      status = SVC_HRESULT_ERROR(hr);
      break;
    }
    CInterfaceRef<IMedium> medium;
    BSTR name = nullptr;
    if (FAILED(hr = volume->GetMedium(&medium)) || FAILED(hr = medium->GetName(&name))) {
      status = SVC_HRESULT_ERROR(hr);
      break;
    }
    const CString text = name ? CString(name, int(SysStringLen(name))) : CString();
    SysFreeString(name);
    if (visit(volume.get(), medium.get(), text)) break;
  }
  // Errors in the loop break instead of returning to get here: SafeArrayDestroy refuses an array
  // that is still locked.
  SafeArrayUnlock(volumes);
  return status;
}
