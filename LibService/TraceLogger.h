// The trace library's logger and its lines.
//
// A service traces through one process-wide CTraceLogger: a call names a source, a 32-bit
// message id and the values of the message's inserts. The logger filters the call by the id's
// severity and area, keeps it as a numbered line (message id, source, time, packed arguments)
// in its trace files (TraceFile.h), and has those files written to disk when a message of the
// saving class is traced. The API socket reads lines back by number and hands out their packed
// arguments, whose format is fixed here.
//
// Message ids use the NT status layout: bits 31-30 the severity (0 success, 1 information,
// 2 warning, 3 error), bits 19-16 a set of four area bits. The selector of an id is its area
// nibble shifted left by 4 x severity. The level mask holds the tracing mask in bits 15-0 (a
// call is traced when its selector shares a bit with it) and the saving mask in bits 31-16 (a
// traced call that shares a bit with it has the recent lines marked for saving).
//
// Insert values are captured with their types (kv::FormatArg). The message text decides how
// each insert is packed; a value that is missing, or of a kind the insert cannot take, is
// packed as "no value" rather than read from memory the caller never passed.
//
// Packed arguments: for inserts 1, 2, ... up to the first missing insert number, one item
// each, starting with a type byte:
//   0        no value
//   3        integer 0
//   4..11    signed integer of (type - 3) bytes, little-endian, sign-extended when read
//   12..19   unsigned integer of (type - 11) bytes, little-endian
//   20       double, IEEE 754, little-endian, 8 bytes
//   1        8-bit string: u16 length, big-endian, then that many bytes (each byte is the
//            character of that code, U+0000..U+00FF)
//   2        UTF-16 string: u16 length in characters, big-endian, then 2 x length bytes
//            (each character little-endian)
// The items of one line never take more than kMaxPackedArgs bytes: longer strings are cut.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Win/CString.h"
#include "Win/Sync.h"
#include "Win/Variant.h"
#include "LibService/TraceFile.h"
#include "Win/WinTypes.h"

namespace svc {

// A trace source. Its name (8-bit text) is its first virtual operation; a source is identified
// by its address, which the API socket hands out as the source's cookie.
class CTraceLoggable {
 public:
  virtual std::string GetTraceName() const = 0;
  virtual ~CTraceLoggable();
};

// Where message texts come from: the service's trace message catalogue once
// LoadTraceMessageLibrary has loaded it. Tests put a table of their own in its place.
class CTraceMessageSource {
 public:
  virtual ~CTraceMessageSource();
  // The text of a message; false when the catalogue has none.
  virtual bool GetMessageText(DWORD messageId, CString& text) const = 0;
};

// Replaces the loaded message library (nullptr: none). The parsed-message caches are emptied,
// since their texts came from the library that is going away.
void SetTraceMessageSource(std::shared_ptr<const CTraceMessageSource> source);

// Loads the trace message catalogue (the service's "Trc" + service name), replacing the one
// loaded before; a name that does not open as given is looked for in the archive service's
// installation folder (registry value "installed" of HKLM "SOFTWARE\Korvane\COM API").
// Returns 0 or a Win32 code.
DWORD LoadTraceMessageLibrary(LPCWSTR fileName);

// The longest packed arguments a line can hold (13 bits of the line record).
constexpr std::size_t kMaxPackedArgs = 8191;

// One decoded item of packed arguments.
struct CTracePackedItem {
  enum class Type : std::uint8_t { None, Int, UInt, Double, String8, String16 };
  Type type = Type::None;
  std::int64_t i = 0;      // Int
  std::uint64_t u = 0;     // UInt
  double d = 0;            // Double
  std::u16string text;     // String8 (each byte widened), String16
  std::size_t size = 0;    // bytes the item took, type byte included
};

// Reads the item at data[0..length). False for a truncated or unknown item.
bool ReadPackedItem(const BYTE* data, std::size_t length, CTracePackedItem& item);

class CTraceLine {
 public:
  // The parsed inserts of one message text.
  class CArgs {
   public:
    // One insert's conversion, as the message text writes it.
    class CArg {
     public:
      CArg(char16_t conversion, char16_t flag, int width, int precision, char16_t size);
      virtual ~CArg();

      // Packed size of the value (0: no value: missing, null, or a kind this insert cannot
      // take). A string is measured whole; Pack cuts it to the room it is given.
      std::size_t Measure(const kv::FormatArg* value) const;
      // Writes the item into out (nullptr: only sizes it) within room bytes (at least 1) and
      // returns its size. A string longer than the room is cut; a value that is missing or does
      // not fit is packed as no value.
      std::size_t Pack(const kv::FormatArg* value, BYTE* out, std::size_t room) const;
      // The smallest item this insert can be cut to: the string header, else its full size.
      virtual std::size_t MinimumSize(const kv::FormatArg* value) const;
      // The item as text, formatted by the printf directive rebuilt from this conversion.
      CString Format(const CTracePackedItem& item) const;
      // The item as a VARIANT (VT_I4/VT_I8, VT_UI4/VT_UI8, VT_R8, VT_BSTR; VT_EMPTY for no
      // value). The caller clears it.
      virtual void ToVariant(const CTracePackedItem& item, VARIANT* out) const = 0;
      // The printf directive: "%", flag, width, "." precision, size prefix, conversion.
      CString Directive() const;

     protected:
      // The item, or 0 (nothing written) when the value is missing, of a kind this insert
      // cannot take, or (other than a string, which is cut) larger than room.
      virtual std::size_t PackValue(const kv::FormatArg* value, BYTE* out, std::size_t room) const = 0;

     public:

      char16_t m_conversion;
      char16_t m_flag;     // ' ', '#', '+', '-', '0', or 0 for none
      int m_width;         // -1: none
      int m_precision;     // -1: none
      char16_t m_size;     // 0, 'h', 'l', 'L', or 'I' for "I64"
    };
    class CIntArg;     // d i
    class CUIntArg;    // u x X o
    class CDoubleArg;  // f g
    class CStringArg;  // s

    CArgs();
    ~CArgs();
    CArgs(const CArgs&) = delete;
    CArgs& operator=(const CArgs&) = delete;

    // Builds the descriptors and the template of a message text (no caching).
    static std::shared_ptr<const CArgs> Parse(DWORD messageId, const CString& text);

    LONG GetMessageId() const { return m_messageId; }
    // The text with every insert replaced by "^" and its number.
    const CString& GetTemplate() const { return m_template; }
    const CArg* GetArg(int insert) const;
    // Inserts 1, 2, ... up to the first missing number.
    int GetPackedCount() const;

    // Packed size of these values, cut as Pack cuts them (0 when there are no inserts).
    std::size_t Measure(std::span<const kv::FormatArg> values) const;
    // Packs the values into out, which holds Measure(values) bytes; returns the bytes written.
    std::size_t Pack(std::span<const kv::FormatArg> values, BYTE* out) const;
    // The message as text: the template with each "^n" replaced by item n of the packed
    // arguments (an item without value, or missing, renders as an empty text).
    CString Render(const BYTE* args, std::size_t length) const;

   private:
    friend class CTraceLine;
    LONG m_messageId = -1;
    CString m_template;
    std::map<int, std::unique_ptr<CArg>> m_args;
  };

  class CRep;

  // An empty line: not held, no arguments.
  CTraceLine();
  explicit CTraceLine(std::shared_ptr<CRep> rep);
  ~CTraceLine();
  CTraceLine(const CTraceLine&);
  CTraceLine& operator=(const CTraceLine&);

  bool IsEmpty() const { return !m_rep; }
  // Milliseconds since 1970-01-01 UTC; 0 for an empty line.
  ULONGLONG GetTime() const;
  // The message id of the line's parsed inserts: 0xFFFFFFFF for an empty line and for a
  // message without text.
  DWORD GetMessageId() const;
  // The message id the line was traced with, text or not (0xFFFFFFFF for an empty line).
  DWORD GetRecordedMessageId() const;
  const CTraceLoggable* GetSource() const;
  BYTE GetSourceIndex() const;
  // The packed arguments, inside the buffer that holds the line (which the line keeps alive).
  const BYTE* GetArgs(DWORD& length) const;
  // The line's message as text.
  CString Format() const;

  // The parsed inserts of a message (cached for the life of the process, or until the message
  // library changes). A message without text has none and message id -1.
  static std::shared_ptr<const CArgs> ParseFormat(DWORD messageId);
  // The text of a message (its arguments packed as above) as the activity display shows it.
  static CString FormatMessageText(DWORD messageId, const BYTE* args, std::size_t length);

 private:
  std::shared_ptr<CRep> m_rep;
};

class CTraceLine::CRep {
 public:
  BYTE m_sourceIndex = 0;
  const CTraceLoggable* m_source = nullptr;
  ULONGLONG m_time = 0;
  DWORD m_recordedId = 0xFFFFFFFF;
  std::shared_ptr<const CArgs> m_args;
  CTraceLogger* m_logger = nullptr;
  CTraceBuffer m_buffer;
  const BYTE* m_data = nullptr;
  DWORD m_length = 0;
};

class CTraceLogger {
 public:
  static constexpr DWORD kDefaultLevel = 0xF000FF0F;
  static constexpr DWORD kDefaultSize = 10000;
  // Lines marked for saving by a call of the saving class.
  static constexpr DWORD kFlushLines = 1000;

  CTraceLogger();
  // Drops every held file, which writes each one that is marked for saving.
  virtual ~CTraceLogger();
  CTraceLogger(const CTraceLogger&) = delete;
  CTraceLogger& operator=(const CTraceLogger&) = delete;

  // Traces one line; for a call of the saving class it marks the last kFlushLines lines, and
  // for a warning or error of that class it writes the held files at once.
  virtual void TraceV(const CTraceLoggable* source, DWORD messageId,
                      std::span<const kv::FormatArg> values);
  // The same without the saving step.
  virtual void TraceNoFlushV(const CTraceLoggable* source, DWORD messageId,
                             std::span<const kv::FormatArg> values);

  template <class... A>
  void Trace(const CTraceLoggable* source, DWORD messageId, const A&... values) {
    const std::array<kv::FormatArg, sizeof...(A)> v{{kv::MakeFormatArg(values)...}};
    TraceV(source, messageId, v);
  }
  template <class... A>
  void TraceNoFlush(const CTraceLoggable* source, DWORD messageId, const A&... values) {
    const std::array<kv::FormatArg, sizeof...(A)> v{{kv::MakeFormatArg(values)...}};
    TraceNoFlushV(source, messageId, v);
  }

  // Set once at service start.
  void SetLevel(DWORD mask);
  void SetSize(DWORD lines);
  void SetName(const CString& name);
  void SetDirectory(const CString& directory);

  DWORD GetLevel() const;
  DWORD GetSize() const;
  CString GetName() const;
  CString GetDirectory() const;
  // The logger's start (seconds since 1970), which names its files.
  std::time_t GetStartTime() const { return m_startTime; }

  // The selector of a message id: its area nibble shifted left by 4 x severity.
  static DWORD Selector(DWORD messageId);

  // The first line of the oldest held file, 0 when none is held.
  ULONGLONG GetFirstLine();
  // Lines from the first held line to the newest.
  ULONGLONG GetLineCount();
  // The line, or an empty line when it is not held.
  CTraceLine ReadLine(ULONGLONG line);
  // Waits for the next traced line; TRUE when one came in time.
  BOOL WaitForNewLine(DWORD milliseconds);

  // Marks the last count lines for saving.
  void Flush(DWORD count);
  // Writes the held files in line order; stops at the first failure and returns its Win32
  // code (0 on success).
  DWORD SaveFiles();

  // Space for a new line's packed arguments (nullptr when the line cannot be held: it is then
  // not recorded and takes no number). Under the logger lock.
  BYTE* AppendLine(DWORD messageId, const CTraceLoggable* source, DWORD length,
                   CTraceBuffer* buffer = nullptr);
  // Marks lines [first, first + count) in the held files that hold them.
  void MarkLines(ULONGLONG first, ULONGLONG count);

  // The path a file of this logger is written to: folder + "/" + name + the start time as
  // local "%Y%m%d%H%M%S" + the file index as "%.4X" + ".KVT".
  CString FilePath(DWORD fileIndex) const;
  // The folder of the files: the directory setting, backslashes taken as separators.
  CString FolderPath() const;
  // Held files (for tests and tools): first line of each.
  std::size_t GetFileCount();

  // The logger lock: tracing, reading, marking and saving all run under it.
  CCriticalSection& Lock() { return m_lock; }

 protected:
  // The clock of line times: milliseconds since 1970-01-01 UTC.
  virtual ULONGLONG Now() const;

 private:
  void TraceLine(const CTraceLoggable* source, DWORD messageId,
                 std::span<const kv::FormatArg> values, bool flush);
  void DropOldest();

  mutable CCriticalSection m_lock;
  CEvent m_newLine{FALSE, FALSE};
  ULONGLONG m_nextLine = 0;
  DWORD m_nextFile = 0;
  CString m_name;
  DWORD m_size = kDefaultSize;
  std::atomic<DWORD> m_level{kDefaultLevel};
  CString m_directory;
  std::time_t m_startTime;
  std::map<ULONGLONG, CTraceFile> m_files;
};

}  // namespace svc
