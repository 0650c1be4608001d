// What the runtime stand-ins share with the type registry; not part of the library's interface.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Clr/Clr.h"
#include "Clr/TypeRegistry.h"

namespace clr {

// Interface through which the runtime recognises an instance made by the registry.
inline constexpr IID IID_INativeObject{0x6b1f7a30, 0x54c2, 0x4e0d,
                                       {0x9a, 0x61, 0x2f, 0x3c, 0x80, 0x17, 0xd4, 0x05}};

struct CTypeEntry {
  std::u16string assembly;
  std::u16string name;
  FactoryFn factory;
  std::map<std::u16string, CMemberDef> members;
};

// Entries and member definitions are never removed or replaced, so pointers to them stay valid
// for the life of the process; the lock guards the maps while they grow.
class Registry {
 public:
  CTypeEntry* Find(std::u16string_view assembly, std::u16string_view type);
  bool HasAssembly(std::u16string_view assembly);
  const CMemberDef* FindMember(CTypeEntry& entry, std::u16string_view name);
  FactoryFn Factory(CTypeEntry& entry);
  void Add(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
           std::vector<CMemberDef> members);

 private:
  std::mutex m_lock;
  std::map<std::pair<std::u16string, std::u16string>, std::unique_ptr<CTypeEntry>> m_types;
};

Registry& GetRegistry();

}  // namespace clr
