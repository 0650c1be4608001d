/*
 * Forwards name look-ups to a records connection that Connect must open first, passing the system
 * id as eight hex digits: 0x1A2B becomes 00001A2B.
 */
#include "LabelHandler.h"

namespace catmirror {

svc::CStatus CLabelHandler::Connect(DWORD systemId, const CString& endpoint, const CString& key, LONG throughput) {
  svc::CStatus s = m_cosmos.Connect(CString(u"Records"), kv::Format(u"%8.8X", systemId), endpoint, key, 1);
  if (s.Succeeded()) s = m_cosmos.CreateCollection(throughput);
  return s;
}

svc::CStatus CLabelHandler::GetObjectName(const CString& kind, const CString& identifier, BSTR& name) {
  return m_cosmos.GetObjectName(kind, identifier, name);
}

}  // namespace catmirror
