// The catalogue tool's host of the outside "CosmosDB" type: member calls by name, with the
// statuses of the archive service's core library and this program's codes. A member that threw
// leaves its exception's text here, for the tool to show in place of a bare code.
#pragma once

#include "LibService/CLRHostArchive.h"

using CDocToolHostBase = TCCLRHost<CLRArchiveStatus<CLRDocToolCodes>>;

class CDocToolHost : public CDocToolHostBase {
 public:
  static constexpr const char16_t* RuntimeVersion = u"v4.0.30319";
  static constexpr const char16_t* AssemblyName = u"CosmosDB";
  static constexpr const char16_t* TypeName = u"Korvane.Implementation.CosmosDB";

  CDocToolHost();
  ~CDocToolHost() override;

  // One argument as the member takes it.
  struct CArgument {
    VARTYPE type = VT_EMPTY;
    CString text;
    ULONGLONG number = 0;
  };

  // Invokes the member with the arguments in order; the result, when asked for, is the member's.
  CStatus Call(const CString& member, std::initializer_list<CArgument> arguments = {}, VARIANT* result = nullptr);
  // One text argument, result discarded.
  CStatus CallWithText(const CString& member, const CString& text);
  // One text argument, the result as an unsigned 64-bit count.
  CStatus CallForCount(const CString& member, const CString& text, ULONGLONG& count);
  // The next record of the query as JSON text; empty at the end.
  CStatus GetQueryRecord(CString& record);

  CStatus MakeError(HRESULT hr, const CString& member) override;

  const CString& GetLastExceptionText() const { return m_lastException; }

 private:
  CString m_lastException;
};
