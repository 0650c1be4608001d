// Persistence of the service's objects: a CPersistable writes its settings into a node of named
// values and reads them back. The host keeps a node as a small text document (one value a line),
// so that a file system's settings survive a restart of the service.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "KVService/KVServiceApi.h"
#include "KVService/Status.h"

class CSystem;

class KVSERVICE_API CPersistanceEngine {
 public:
  // A set of named 32-bit, 64-bit and text values. Names are compared without regard to case,
  // as the registry compares them, since documents may be edited by hand.
  class KVSERVICE_API CNode {
   public:
    CNode() = default;

    CStatus WriteValue(const CString& name, DWORD value);
    CStatus WriteValue(const CString& name, ULONGLONG value);
    CStatus WriteValue(const CString& name, const CString& value);
    // A value that is not there, or of another kind, is a failure (0xC0000225); callers ask
    // HasValue first when a value is optional.
    CStatus ReadValue(const CString& name, DWORD& value) const;
    CStatus ReadValue(const CString& name, ULONGLONG& value) const;
    CStatus ReadValue(const CString& name, CString& value) const;
    bool HasValue(const CString& name) const;
    void RemoveValue(const CString& name);
    std::size_t GetValueCount() const { return m_values.size(); }
    void Clear() { m_values.clear(); }

    // The document form: one value a line, "D name=123", "Q name=123", "S name=text", names and
    // texts in UTF-8 with '\\', '=', line feed and carriage return escaped as \\, \=, \n, \r.
    std::string SaveDocument() const;
    // Replaces the node's values with the document's. A malformed line fails the load with
    // 0xC000000D and its line number, leaving the node as it was.
    CStatus LoadDocument(const std::string& document);

   private:
    struct NoCase {
      bool operator()(const CString& a, const CString& b) const { return a.CompareNoCase(b) < 0; }
    };
    using Value = std::variant<DWORD, ULONGLONG, CString>;
    std::map<CString, Value, NoCase> m_values;
  };
};

// An object whose settings persist. The operations are those of the service's persistence
// table, in its order.
class KVSERVICE_API CPersistable {
 public:
  virtual ~CPersistable();
  virtual CString GetTypeName();
  virtual CStatus Save(CSystem* system, CPersistanceEngine::CNode& node);
  virtual CStatus Load(CSystem* system, CPersistanceEngine::CNode& node);
  virtual void Default();
};
