// An object the service's user interface shows. UpdateUI tells the interface that something of
// the object changed (the code says what: 0x9719C a file-system property, 0x97098 endpoint
// health, 0x97078 a medium's state). Here every update is recorded in a bounded process-wide
// list that the host's notifications and tests read back.
#pragma once

#include <vector>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class CSystem;

struct KVSERVICE_API CUIUpdate {
  const void* object = nullptr;  // the CUIObject
  DWORD code = 0;
  bool flag = false;
  ULONGLONG parameter = 0;
  bool saved = false;  // SaveAndUpdateUI
};

class KVSERVICE_API CUIObject {
 public:
  CUIObject(CSystem* system = nullptr, ULONGLONG cookie = 0);
  virtual ~CUIObject();
  virtual CString GetUITypeName() const;
  virtual CStatus GetObjectInfo(CString& info) const;

  CStatus UpdateUI(DWORD code, bool flag, ULONGLONG parameter);
  CStatus SaveAndUpdateUI(DWORD code);
  ULONGLONG GetUICookie() const { return m_cookie; }
  void SetUICookie(ULONGLONG cookie) { m_cookie = cookie; }

  // The updates recorded so far (at most the last 1024), oldest first; and those of one object.
  static std::vector<CUIUpdate> RecordedUpdates();
  static std::vector<CUIUpdate> RecordedUpdates(const void* object);
  static void ClearRecordedUpdates();

 private:
  CSystem* m_pSystem;
  ULONGLONG m_cookie;
};
