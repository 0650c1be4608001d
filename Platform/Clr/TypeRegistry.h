// The process-wide registry of native types that stand in for the managed types of the hosted
// runtime, keyed by assembly name and type name (both compared exactly).
//
// A library that carries a type registers it when it loads (a static CTypeRegistrar). Others
// may add members to a registered type later; a member already present keeps its first
// definition. An instance is a CNativeObject made by the type's factory; the runtime calls its
// members through InvokeMember_3 after checking the arguments against the member's parameter
// types, so a member body reads its arguments without further checks.
//
// Every type answers the member "Exception" (no arguments, text result): the message of the last
// failure of a member of this instance on the calling thread, empty when there was none. A type
// may register an "Exception" of its own instead.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Clr/ClrApi.h"
#include "Win/Unknown.h"
#include "Win/Variant.h"

namespace clr {

class CNativeObject;
class CMemberRunner;

// The arguments and result of one member call.
class KVCLR_API CMemberCall {
 public:
  CMemberCall(const VARIANT* args, std::size_t count, VARIANT* result)
      : m_args(args), m_count(count), m_result(result) {}

  std::size_t Count() const { return m_count; }
  const VARIANT& Arg(std::size_t i) const { return m_args[i]; }
  // The argument's text (a null BSTR is the empty text); the parameter type is VT_BSTR.
  std::u16string_view Text(std::size_t i) const;
  std::string Utf8(std::size_t i) const;
  LONG I4(std::size_t i) const { return m_args[i].lVal; }
  ULONG UI4(std::size_t i) const { return m_args[i].ulVal; }
  USHORT UI2(std::size_t i) const { return m_args[i].uiVal; }
  ULONGLONG UI8(std::size_t i) const { return m_args[i].ullVal; }
  bool Bool(std::size_t i) const { return m_args[i].boolVal != VARIANT_FALSE; }
  DATE Date(std::size_t i) const { return m_args[i].date; }

  // The member's return value.
  HRESULT ReturnText(std::u16string_view text);
  HRESULT ReturnUtf8(std::string_view text);
  HRESULT ReturnUI8(ULONGLONG value);
  HRESULT ReturnDouble(double value);

  // Ends the member as failed with this message: records it as the instance's last failure on
  // this thread and answers COR_E_TARGETINVOCATION, which the member returns.
  HRESULT Fail(std::u16string_view message);
  HRESULT FailUtf8(std::string_view message);

 private:
  friend class CMemberRunner;
  const VARIANT* m_args;
  std::size_t m_count;
  VARIANT* m_result;
  CNativeObject* m_self = nullptr;
};

// A member body: the instance it runs on and the call. It answers S_OK, or the HRESULT of
// CMemberCall::Fail. An exception that escapes it fails the call in the same way, with the
// exception's text as message.
using MemberFn = std::function<HRESULT(CNativeObject& self, CMemberCall& call)>;

struct KVCLR_API CMemberDef {
  std::u16string name;
  std::vector<VARTYPE> parameters;  // exact types, in order
  MemberFn body;
};

// The base of every instance: counted, shared by any number of threads at once (a member body
// guards its own state), and able to say the last failure per thread.
class KVCLR_API CNativeObject : public IUnknown {
 public:
  CNativeObject();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // The message of the last failed member call of this instance on the calling thread.
  std::u16string LastFailure() const;
  void SetLastFailure(std::u16string message);

  // The type this instance was made as (set by the registry when it makes the instance).
  const void* TypeKey() const { return m_typeKey; }
  void SetTypeKey(const void* key) { m_typeKey = key; }

 protected:
  ~CNativeObject() override;

 private:
  std::atomic<ULONG> m_count{1};
  const void* m_typeKey = nullptr;
  mutable std::mutex m_failuresLock;
  std::map<std::thread::id, std::u16string> m_failures;
};

// Makes a new instance with a count of one; nullptr when it cannot be made.
using FactoryFn = std::function<CNativeObject*()>;

// Registers a type (a second registration of the same assembly and type adds its members and
// keeps the first factory). Members of `members` already present keep their first definition.
KVCLR_API void RegisterType(std::u16string_view assembly, std::u16string_view type,
                            FactoryFn factory, std::vector<CMemberDef> members);
// Adds members to a type, registering it without a factory when it is not yet known (such a
// type cannot be instantiated until its factory is registered).
KVCLR_API void AddMembers(std::u16string_view assembly, std::u16string_view type,
                          std::vector<CMemberDef> members);
// For tests that stand a type of their own in for a registered one (a fake of an outside type
// the library under test carries): replaces the factory and every member. Instances made before
// run on the new members, so a test replaces a type before it makes any instance of it.
KVCLR_API void ReplaceType(std::u16string_view assembly, std::u16string_view type,
                           FactoryFn factory, std::vector<CMemberDef> members);
// Whether an assembly of that name has any type registered.
KVCLR_API bool IsAssemblyRegistered(std::u16string_view assembly);

// Registers a type from a static initialiser of the library that carries it.
struct KVCLR_API CTypeRegistrar {
  CTypeRegistrar(std::u16string_view assembly, std::u16string_view type, FactoryFn factory,
                 std::vector<CMemberDef> members) {
    RegisterType(assembly, type, std::move(factory), std::move(members));
  }
};

}  // namespace clr
