// The two COM interfaces that automation values carry: IUnknown and IDispatch.
#pragma once

#include "Win/ErrorCodes.h"
#include "Win/Guid.h"

// Objects behind these interfaces are counted and destroy themselves in their last Release; the
// destructor is protected so that nobody deletes one through an interface pointer by mistake.
// It stays virtual so that an implementation's `delete this` in Release reaches the most derived
// destructor.
struct KVWIN_API IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Only the type: automation values hold and release dispatch pointers but never call them here.
struct KVWIN_API IDispatch : IUnknown {
 protected:
  ~IDispatch() override = default;
};

using LPUNKNOWN = IUnknown*;
using LPDISPATCH = IDispatch*;

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000,
                                  {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch{0x00020400, 0x0000, 0x0000,
                                   {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
