// Message catalogues: the numbered message texts of a program (its event messages, "Evt" +
// program name, and its trace messages, "Trc" + service name), kept as text files beside the
// program so that an administrator can read and translate them.
//
// File format (UTF-8, one message per line):
//   # a comment; blank lines are ignored
//   0xC0000064 System error %1: %2
//   1 The service %1 has started.
// A line is the message id (decimal, or hexadecimal after "0x"), white space, then the text to
// the end of the line. In the text "\n", "\r", "\t" and "\\" stand for a line feed, a carriage
// return, a tab and a backslash; any other backslash stays as it is. A later line for the same id
// replaces the earlier one. A line whose id cannot be read makes the whole file unusable
// (ERROR_INVALID_DATA), so that a damaged catalogue is noticed rather than half used.
//
// Texts take their inserts as argument-array formatting does: %1 to %99 is insert n (a
// "!printf-format!" after the number is accepted and ignored: an insert is always plain text and
// is never itself read as a format), %% is a percent sign, %n a line break (CR LF), %r a carriage
// return, %t a tab, %. a full stop, %! an exclamation mark, %space a space, and %0 ends the text.
// Any other % stays as it is.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "Win/CString.h"
#include "Win/WinTypes.h"

namespace kv {

class KVWIN_API CMessageCatalogue {
 public:
  // Reads the catalogue at path. nullptr on failure with *error set (ERROR_FILE_NOT_FOUND,
  // ERROR_ACCESS_DENIED, ERROR_INVALID_DATA for a line that is not an entry, ...).
  static std::shared_ptr<const CMessageCatalogue> Load(const std::string& path, DWORD* error);
  // The same from text already in memory (tests, built-in catalogues).
  static std::shared_ptr<const CMessageCatalogue> Parse(std::string_view text, DWORD* error);

  // The text of a message without its inserts filled in; nullptr when the catalogue lacks it.
  const CString* Find(DWORD id) const;
  std::size_t Size() const { return m_texts.size(); }

  // Fills in the inserts (see above). An insert number past the end of `inserts` is "no value":
  // it becomes empty, and nothing past the given inserts is ever read.
  static CString Format(const CString& text, std::span<const CString> inserts);
  // The highest insert number the text uses (%1 to %99), 0 when it uses none; %% is no insert.
  static DWORD CountInserts(const CString& text);

  // The path of a catalogue beside this program: the folder of /proc/self/exe + prefix + the
  // program's file name + ".msg" ("Evt" for a program /opt/k/BlobTide gives
  // /opt/k/EvtBlobTide.msg). With programPath given, that path stands for the program.
  static std::string PathBesideProgram(const std::string& prefix,
                                       const std::string& programPath = std::string());
  // A file of the given name in the program's folder: the trace catalogue is named after the
  // service rather than the program (PathInProgramFolder("Trc" + service name + ".msg")).
  static std::string PathInProgramFolder(const std::string& fileName,
                                         const std::string& programPath = std::string());

 private:
  std::map<DWORD, CString> m_texts;
};

// The system's text for a Win32 error code, or for an HRESULT that carries one (0x8007xxxx);
// empty when the system has none. Texts end with a full stop and carry no line break.
KVWIN_API CString SystemMessageText(DWORD code);

// The system's text for any code a status may carry: a Win32 error (or one carried in an
// HRESULT, 0x8007xxxx, or in an NT status, 0xC007xxxx) as SystemMessageText, an NT status
// (NtStatus.h) by the texts Windows gives them; empty when the system has none. Codes of the
// archive service and its plug-ins have their texts in the programs' catalogues instead.
KVWIN_API CString StatusMessageText(DWORD code);

}  // namespace kv
