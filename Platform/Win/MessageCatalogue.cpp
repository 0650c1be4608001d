#include "Win/MessageCatalogue.h"

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "Win/ErrorCodes.h"

namespace kv {
namespace {

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_CANTREAD;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The id at the start of an entry line: decimal, or hexadecimal after "0x".
bool ParseId(std::string_view s, DWORD* id) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > (base == 16 ? 8u : 10u)) return false;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
  }
  if (v > 0xFFFFFFFFull) return false;
  *id = DWORD(v);
  return true;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      const char r = n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == '\\' ? '\\' : 0;
      if (r) {
        out.push_back(r);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::shared_ptr<const CMessageCatalogue> CMessageCatalogue::Load(const std::string& path, DWORD* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = ErrnoToWin32(errno);
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error) *error = ERROR_CANTREAD;
    return nullptr;
  }
  return Parse(text.str(), error);
}

std::shared_ptr<const CMessageCatalogue> CMessageCatalogue::Parse(std::string_view text, DWORD* error) {
  auto catalogue = std::make_shared<CMessageCatalogue>();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    std::size_t idEnd = i;
    while (idEnd < line.size() && !IsBlank(line[idEnd])) ++idEnd;
    DWORD id = 0;
    if (!ParseId(line.substr(i, idEnd - i), &id)) {
      if (error) *error = ERROR_INVALID_DATA;
      return nullptr;
    }
    // One blank separates the id from the text; further blanks belong to the text.
    std::string_view body = idEnd < line.size() ? line.substr(idEnd + 1) : std::string_view();
    catalogue->m_texts[id] = CString::FromUtf8(Unescape(body));
  }
  if (error) *error = ERROR_SUCCESS;
  return catalogue;
}

const CString* CMessageCatalogue::Find(DWORD id) const {
  const auto it = m_texts.find(id);
  return it == m_texts.end() ? nullptr : &it->second;
}

CString CMessageCatalogue::Format(const CString& text, std::span<const CString> inserts) {
  const std::u16string_view s = text.View();
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'%' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char16_t c = s[i + 1];
    if (IsDigit(c) && c != u'0') {
      unsigned n = c - u'0';
      std::size_t j = i + 2;
      if (j < s.size() && IsDigit(s[j])) n = n * 10 + (s[j++] - u'0');
      // A printf format after the number would shape a number; inserts are text, so it is skipped.
      if (j < s.size() && s[j] == u'!') {
        const std::size_t close = s.find(u'!', j + 1);
        if (close != std::u16string_view::npos) j = close + 1;
      }
      if (n <= inserts.size()) out += inserts[n - 1].View();
      i = j - 1;
      continue;
    }
    switch (c) {
      case u'0': return CString(std::move(out));
      case u'%': out.push_back(u'%'); break;
      case u'n': out += u"\r\n"; break;
      case u'r': out.push_back(u'\r'); break;
      case u't': out.push_back(u'\t'); break;
      case u'.': out.push_back(u'.'); break;
      case u'!': out.push_back(u'!'); break;
      case u' ': out.push_back(u' '); break;
      default:
        out.push_back(u'%');
        out.push_back(c);
    }
    ++i;
  }
  return CString(std::move(out));
}

DWORD CMessageCatalogue::CountInserts(const CString& text) {
  const std::u16string_view s = text.View();
  DWORD highest = 0;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != u'%') continue;
    const char16_t c = s[i + 1];
    if (c == u'%') {
      ++i;  // an escaped percent sign starts no insert
      continue;
    }
    if (!IsDigit(c) || c == u'0') continue;
    DWORD n = c - u'0';
    if (i + 2 < s.size() && IsDigit(s[i + 2])) n = n * 10 + (s[i + 2] - u'0');
    if (n > highest) highest = n;
  }
  return highest;
}

namespace {

// The program's folder and file name.
std::pair<std::string, std::string> SplitProgramPath(std::string program) {
  if (program.empty()) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) program.assign(buf, std::size_t(n));
  }
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {".", program};
  return {program.substr(0, slash), program.substr(slash + 1)};
}

}  // namespace

std::string CMessageCatalogue::PathBesideProgram(const std::string& prefix, const std::string& programPath) {
  const auto [folder, name] = SplitProgramPath(programPath);
  return folder + "/" + prefix + name + ".msg";
}

std::string CMessageCatalogue::PathInProgramFolder(const std::string& fileName, const std::string& programPath) {
  return SplitProgramPath(programPath).first + "/" + fileName;
}

CString SystemMessageText(DWORD code) {
  // A Win32 error carried in an HRESULT has the Win32 error's text.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;
  switch (code) {
    case 0: return CString(u"The operation completed successfully.");
    case ERROR_INVALID_FUNCTION: return CString(u"Incorrect function.");
    case ERROR_FILE_NOT_FOUND: return CString(u"The system cannot find the file specified.");
    case ERROR_PATH_NOT_FOUND: return CString(u"The system cannot find the path specified.");
    case ERROR_ACCESS_DENIED: return CString(u"Access is denied.");
    case ERROR_INVALID_HANDLE: return CString(u"The handle is invalid.");
    case ERROR_NOT_ENOUGH_MEMORY: return CString(u"Not enough memory resources are available to process this command.");
    case ERROR_INVALID_DATA: return CString(u"The data is invalid.");
    case ERROR_OUTOFMEMORY: return CString(u"Not enough memory resources are available to complete this operation.");
    case ERROR_NOT_READY: return CString(u"The device is not ready.");
    case ERROR_SHARING_VIOLATION: return CString(u"The process cannot access the file because it is being used by another process.");
    case ERROR_HANDLE_EOF: return CString(u"Reached the end of the file.");
    case ERROR_NOT_SUPPORTED: return CString(u"The request is not supported.");
    case ERROR_FILE_EXISTS: return CString(u"The file exists.");
    case ERROR_INVALID_PARAMETER: return CString(u"The parameter is incorrect.");
    case ERROR_BROKEN_PIPE: return CString(u"The pipe has been ended.");
    case ERROR_DISK_FULL: return CString(u"There is not enough space on the disk.");
    case ERROR_CALL_NOT_IMPLEMENTED: return CString(u"This function is not supported on this system.");
    case ERROR_INSUFFICIENT_BUFFER: return CString(u"The data area passed to a system call is too small.");
    case ERROR_INVALID_NAME: return CString(u"The filename, directory name, or volume label syntax is incorrect.");
    case ERROR_ALREADY_EXISTS: return CString(u"Cannot create a file when that file already exists.");
    case ERROR_PIPE_BUSY: return CString(u"All pipe instances are busy.");
    case ERROR_NO_DATA: return CString(u"The pipe is being closed.");
    case ERROR_MORE_DATA: return CString(u"More data is available.");
    case WAIT_TIMEOUT: return CString(u"The wait operation timed out.");
    case ERROR_NO_MORE_ITEMS: return CString(u"No more data is available.");
    case ERROR_OPERATION_ABORTED: return CString(u"The I/O operation has been aborted because of either a thread exit or an application request.");
    case ERROR_NO_TOKEN: return CString(u"An attempt was made to reference a token that does not exist.");
    case ERROR_NOT_FOUND: return CString(u"Element not found.");
    case ERROR_NOT_ALL_ASSIGNED: return CString(u"Not all privileges or groups referenced are assigned to the caller.");
    case 1313: return CString(u"A specified privilege does not exist.");
    case ERROR_INTERNAL_ERROR: return CString(u"An internal error occurred.");
    case ERROR_TIMEOUT: return CString(u"This operation returned because the timeout period expired.");
    case 4: return CString(u"The system cannot open the file.");
    case 23: return CString(u"Data error (cyclic redundancy check).");
    case ERROR_WRITE_FAULT: return CString(u"The system cannot write to the specified device.");
    case 31: return CString(u"A device attached to the system is not functioning.");
    case 121: return CString(u"The semaphore timeout period has expired.");
    case ERROR_BAD_PATHNAME: return CString(u"The specified path is invalid.");
    case ERROR_DIRECTORY: return CString(u"The directory name is invalid.");
    case ERROR_DELETE_PENDING: return CString(u"The file cannot be opened because it is in the process of being deleted.");
    case ERROR_IO_PENDING: return CString(u"Overlapped I/O operation is in progress.");
    case ERROR_NOACCESS: return CString(u"Invalid access to memory location.");
    case ERROR_CANTOPEN: return CString(u"The configuration registry key could not be opened.");
    case ERROR_CANTREAD: return CString(u"The configuration registry key could not be read.");
    case ERROR_CANTWRITE: return CString(u"The configuration registry key could not be written.");
    case 127: return CString(u"The specified procedure could not be found.");
    case 206: return CString(u"The filename or extension is too long.");
    case ERROR_REGISTRY_CORRUPT: return CString(u"The registry is corrupted.");
    case ERROR_FILE_CORRUPT: return CString(u"The file or directory is corrupted and unreadable.");
    case 1060: return CString(u"The specified service does not exist as an installed service.");
    case 1223: return CString(u"The operation was canceled by the user.");
    case ERROR_CONNECTION_REFUSED: return CString(u"The remote computer refused the network connection.");
    case 1450: return CString(u"Insufficient system resources exist to complete the requested service.");
    case 1784: return CString(u"The supplied user buffer is not valid for the requested operation.");
    default: return CString();
  }
}

namespace {

// The NT statuses the system's own code raises, with the texts Windows gives them (without the
// "{Title}" some carry, and without inserts: the caller shows its own).
CString NtStatusText(DWORD code) {
  switch (code) {
    case 0xC0000001: return CString(u"The requested operation was unsuccessful.");
    case 0xC0000002: return CString(u"The requested operation is not implemented.");
    case 0xC0000008: return CString(u"An invalid HANDLE was specified.");
    case 0xC000000D: return CString(u"An invalid parameter was passed to a service or function.");
    case 0xC000000F: return CString(u"The file does not exist.");
    case 0xC0000011: return CString(u"The end-of-file marker has been reached. There is no valid data in the file beyond this marker.");
    case 0xC0000017: return CString(u"Not enough virtual memory or paging file quota is available to complete the specified operation.");
    case 0xC0000022: return CString(u"A process has requested access to an object but has not been granted those access rights.");
    case 0xC0000023: return CString(u"The buffer is too small to contain the entry. No information has been written to the buffer.");
    case 0xC000002A: return CString(u"An attempt was made to unlock a range of a file that was not locked.");
    case 0xC0000033: return CString(u"Object Name invalid.");
    case 0xC0000034: return CString(u"Object Name not found.");
    case 0xC0000035: return CString(u"Object Name already exists.");
    case 0xC000003A: return CString(u"The path does not exist.");
    case 0xC000003E: return CString(u"An error occurred in reading or writing data.");
    case 0xC0000043: return CString(u"A file cannot be opened because the share access flags are incompatible.");
    case 0xC0000056: return CString(u"A non close operation has been requested of a file object with a delete pending.");
    case 0xC000007F: return CString(u"There is not enough space on the disk.");
    case 0xC0000095: return CString(u"Integer overflow.");
    case 0xC000009A: return CString(u"Insufficient system resources exist to complete the API.");
    case 0xC00000A2: return CString(u"The disk cannot be written to because it is write-protected.");
    case 0xC00000A3: return CString(u"The drive is not ready for use.");
    case 0xC00000B5: return CString(u"The specified I/O operation was not completed before the time-out period expired.");
    case 0xC00000BB: return CString(u"The request is not supported.");
    case 0xC00000E5: return CString(u"An internal error occurred.");
    case 0xC0000101: return CString(u"The directory trying to be deleted is not empty.");
    case 0xC0000102: return CString(u"The file or directory is corrupt and unreadable.");
    case 0xC0000120: return CString(u"The I/O request was canceled.");
    case 0xC0000135: return CString(u"This application has failed to start because a component was not found.");
    case 0xC000014B: return CString(u"The pipe operation has failed because the other end of the pipe has been closed.");
    case 0xC0000184: return CString(u"The device is not in a valid state to perform this request.");
    case 0xC0000206: return CString(u"The size of the buffer is invalid for the specified operation.");
    case 0xC000022A: return CString(u"The attempt to insert the ID in the index failed because the ID is already in the index.");
    case 0xC0000225: return CString(u"The object was not found.");
    case 0xC000A002: return CString(u"The computed authentication tag did not match the input authentication tag.");
    default: return CString();
  }
}

}  // namespace

CString StatusMessageText(DWORD code) {
  if (code < 0x10000 || (code & 0xFFFF0000u) == 0x80070000u || (code & 0xFFFF0000u) == 0xC0070000u)
    return SystemMessageText(code & 0xFFFFu);
  return NtStatusText(code);
}

}  // namespace kv
