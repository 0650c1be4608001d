#include "KVService/PropertySet.h"

#include "KVService/UIObject.h"

#include <deque>
#include <mutex>

CPropertySet::~CPropertySet() = default;

CStatus CPropertySet::CountProperties(DWORD& count) {
  count = 0;
  return {};
}

CStatus CPropertySet::EnumerateProperties(const _KV_PROPERTY&, DWORD&, BYTE*&) { return {}; }

CStatus CPropertySet::GetProperty(const _KV_PROPERTY& property, _KV_PROPERTY_VALUE&) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::PropertyNotFound, property.Name);
}

CStatus CPropertySet::UpdateProperty(const _KV_PROPERTY_VALUE& value, bool) {
  return CErrorGenMessage(__FILE__, __LINE__, kvcode::PropertyNotFound, value.Head.Name);
}

CStatus CPropertySet::GetPropertyValue(DWORD number, _KV_PROPERTY_VALUE& value) {
  value.Kind = _KV_PROPERTY_VALUE::Number32;
  value.Number = number;
  value.TextValue.Empty();
  return {};
}

CStatus CPropertySet::GetPropertyValue(ULONGLONG number, _KV_PROPERTY_VALUE& value) {
  value.Kind = _KV_PROPERTY_VALUE::Number64;
  value.Number = number;
  value.TextValue.Empty();
  return {};
}

CStatus CPropertySet::GetPropertyValue(const CString& text, _KV_PROPERTY_VALUE& value) {
  if (std::size_t(text.GetLength()) >= _KV_PROPERTY_VALUE::PayloadCapacity / 2)
    return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, value.Head.Name);
  value.Kind = _KV_PROPERTY_VALUE::Text;
  value.Number = 0;
  value.TextValue = text;
  return {};
}

namespace {
bool DecimalText(const CString& t, ULONGLONG* v) {
  if (t.IsEmpty() || t.GetLength() > 20) return false;
  ULONGLONG r = 0;
  for (int i = 0; i < t.GetLength(); ++i) {
    const char16_t c = t[i];
    if (c < u'0' || c > u'9') return false;
    const ULONGLONG d = ULONGLONG(c - u'0');
    if (r > (~0ull - d) / 10) return false;
    r = r * 10 + d;
  }
  *v = r;
  return true;
}
}  // namespace

CStatus CPropertySet::UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, ULONGLONG& member) {
  ULONGLONG v = 0;
  switch (value.Kind) {
    case _KV_PROPERTY_VALUE::Number32:
    case _KV_PROPERTY_VALUE::Number64:
      v = value.Number;
      break;
    case _KV_PROPERTY_VALUE::Text:
      if (DecimalText(value.TextValue, &v)) break;
      [[fallthrough]];
    default:
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, value.Head.Name);
  }
  member = v;
  return {};
}

CStatus CPropertySet::UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, DWORD& member) {
  ULONGLONG v = 0;
  CStatus s = UpdatePropertyValue(value, v);
  if (s.Failed()) return s;
  if (v > 0xFFFFFFFFull) return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, value.Head.Name);
  member = DWORD(v);
  return {};
}

CStatus CPropertySet::UpdatePropertyValue(const _KV_PROPERTY_VALUE& value, CString& member) {
  switch (value.Kind) {
    case _KV_PROPERTY_VALUE::Text:
      member = value.TextValue;
      return {};
    case _KV_PROPERTY_VALUE::Number32:
    case _KV_PROPERTY_VALUE::Number64:
      member = kv::Format(u"%I64u", value.Number);
      return {};
    default:
      return CErrorGenMessage(__FILE__, __LINE__, kvcode::BadRecord, value.Head.Name);
  }
}

bool CPropertySet::AppendProperty(const _KV_PROPERTY& templ, DWORD objectType, BYTE flag, const CString& name,
                                  DWORD& remaining, BYTE*& cursor) {
  if (!cursor || remaining < _KV_PROPERTY::Size) return false;
  _KV_PROPERTY r;
  r.ObjectType = objectType;
  r.Value = templ.Value;
  r.ValueType = templ.ValueType;
  r.Flag = flag;
  r.Name = name;
  r.Encode(cursor);
  cursor += _KV_PROPERTY::Size;
  remaining -= DWORD(_KV_PROPERTY::Size);
  return true;
}

// ---------------------------------------------------------------------------------------------
// CUIObject

namespace {
std::mutex g_uiMutex;
std::deque<CUIUpdate>& UiLog() {
  static auto* log = new std::deque<CUIUpdate>();
  return *log;
}
void Record(const CUIUpdate& u) {
  std::lock_guard<std::mutex> lock(g_uiMutex);
  auto& log = UiLog();
  if (log.size() >= 1024) log.pop_front();
  log.push_back(u);
}
}  // namespace

CUIObject::CUIObject(CSystem* system, ULONGLONG cookie) : m_pSystem(system), m_cookie(cookie) {}
CUIObject::~CUIObject() = default;
CString CUIObject::GetUITypeName() const { return CString(); }
CStatus CUIObject::GetObjectInfo(CString& info) const {
  info = GetUITypeName();
  return {};
}

CStatus CUIObject::UpdateUI(DWORD code, bool flag, ULONGLONG parameter) {
  Record(CUIUpdate{this, code, flag, parameter, false});
  return {};
}

CStatus CUIObject::SaveAndUpdateUI(DWORD code) {
  Record(CUIUpdate{this, code, true, 0, true});
  return {};
}

std::vector<CUIUpdate> CUIObject::RecordedUpdates() {
  std::lock_guard<std::mutex> lock(g_uiMutex);
  return {UiLog().begin(), UiLog().end()};
}

std::vector<CUIUpdate> CUIObject::RecordedUpdates(const void* object) {
  std::vector<CUIUpdate> out;
  std::lock_guard<std::mutex> lock(g_uiMutex);
  for (const CUIUpdate& u : UiLog())
    if (u.object == object) out.push_back(u);
  return out;
}

void CUIObject::ClearRecordedUpdates() {
  std::lock_guard<std::mutex> lock(g_uiMutex);
  UiLog().clear();
}
