// The logger: filters trace calls, numbers their lines, keeps them in trace files up to the line
// limit, and has the files written when a call of the saving class comes.
//
// Saving happens inside the trace call that asks for it, on the tracing thread and under the
// logger lock, so that the file on disk holds every line up to the error that made it.
#include "LibService/TraceLogger.h"

#include <cstdio>

#include "Win/Time.h"

namespace svc {

// Turns trace calls into numbered, packed lines held in a map of files, each keyed by the number
// of its first line. A call passes the level mask, has its format parsed and its values measured,
// reserves space through AppendLine, and packs the values there. Marking and saving are separate
// steps: Flush picks recent lines, SaveFiles then has the files write themselves. Both run under
// one lock that the methods take again from within each other, so it must admit the thread already
// holding it.
CTraceLoggable::~CTraceLoggable() = default;

// --- lines ----------------------------------------------------------------------------------

CTraceLine::CTraceLine() = default;
CTraceLine::CTraceLine(std::shared_ptr<CRep> rep) : m_rep(std::move(rep)) {}
CTraceLine::~CTraceLine() = default;
CTraceLine::CTraceLine(const CTraceLine&) = default;
CTraceLine& CTraceLine::operator=(const CTraceLine&) = default;

ULONGLONG CTraceLine::GetTime() const { return m_rep ? m_rep->m_time : 0; }

// Comes from the parsed format, whereas GetRecordedMessageId gives the id kept with the line. A
// line without a format answers 0xFFFFFFFF here.
DWORD CTraceLine::GetMessageId() const {
  return m_rep && m_rep->m_args ? DWORD(m_rep->m_args->GetMessageId()) : 0xFFFFFFFF;
}

DWORD CTraceLine::GetRecordedMessageId() const { return m_rep ? m_rep->m_recordedId : 0xFFFFFFFF; }

const CTraceLoggable* CTraceLine::GetSource() const { return m_rep ? m_rep->m_source : nullptr; }

BYTE CTraceLine::GetSourceIndex() const { return m_rep ? m_rep->m_sourceIndex : 0; }

const BYTE* CTraceLine::GetArgs(DWORD& length) const {
  length = m_rep ? m_rep->m_length : 0;
  return m_rep ? m_rep->m_data : nullptr;
}

// The text is made only on request, from the packed bytes, so tracing itself pays for no
// rendering.
CString CTraceLine::Format() const {
  if (!m_rep || !m_rep->m_args) return CString();
  return m_rep->m_args->Render(m_rep->m_data, m_rep->m_length);
}

// --- logger ---------------------------------------------------------------------------------

CTraceLogger::CTraceLogger() : m_startTime(std::time(nullptr)) {}

CTraceLogger::~CTraceLogger() {
  // The files were given a pointer to this logger, so they are let go here, while its members
  // still exist.
  CSingleLock lock(&m_lock, TRUE);
  // Each file writes itself, when marked, as it is let go.
  m_files.clear();
}

// Gives each severity its own four bits, with the area as the bits inside them. 0xC0010001 has
// severity 3 and area 1, so 1 << 12 = 0x1000. Area 0 gives 0, which no level lets through.
DWORD CTraceLogger::Selector(DWORD messageId) {
  const DWORD severity = messageId >> 30;
  const DWORD area = (messageId >> 16) & 0xF;
  return area << (4 * severity);
}

void CTraceLogger::TraceV(const CTraceLoggable* source, DWORD messageId, std::span<const kv::FormatArg> values) {
  TraceLine(source, messageId, values, true);
}

void CTraceLogger::TraceNoFlushV(const CTraceLoggable* source, DWORD messageId,
                                 std::span<const kv::FormatArg> values) {
  TraceLine(source, messageId, values, false);
}

void CTraceLogger::TraceLine(const CTraceLoggable* source, DWORD messageId, std::span<const kv::FormatArg> values,
                             bool flush) {
  const DWORD selector = Selector(messageId);
  // Read once, so that recording (low 16 bits) and flushing (high 16 bits) are decided by the same
  // mask even if SetLevel runs meanwhile.
  const DWORD level = m_level.load();
  if ((selector & level & 0xFFFF) == 0) return;

  // Held until the values are packed; otherwise another thread could read or save a line whose
  // space is reserved but not yet filled.
  CSingleLock lock(&m_lock, TRUE);
  const std::shared_ptr<const CTraceLine::CArgs> args = CTraceLine::ParseFormat(messageId);
  const std::size_t length = args->Measure(values);
  if (BYTE* space = AppendLine(messageId, source, DWORD(length))) args->Pack(values, space);

  if (flush && (selector & (level >> 16)) != 0) {
    Flush(kFlushLines);
    // Severities 0 and 1 only mark their lines; 2 and 3 also write the files before the call
    // returns.
    if ((messageId >> 30) >= 2) SaveFiles();
  }
  m_newLine.SetEvent();
}

void CTraceLogger::SetLevel(DWORD mask) { m_level.store(mask); }

// 0 means no limit. A lower limit drops nothing at once, since old files are dropped only when
// AppendLine starts a new one.
void CTraceLogger::SetSize(DWORD lines) {
  CSingleLock lock(&m_lock, TRUE);
  m_size = lines;
}

void CTraceLogger::SetName(const CString& name) {
  CSingleLock lock(&m_lock, TRUE);
  m_name = name;
}

void CTraceLogger::SetDirectory(const CString& directory) {
  CSingleLock lock(&m_lock, TRUE);
  m_directory = directory;
}

DWORD CTraceLogger::GetLevel() const { return m_level.load(); }

DWORD CTraceLogger::GetSize() const {
  CSingleLock lock(&m_lock, TRUE);
  return m_size;
}

CString CTraceLogger::GetName() const {
  CSingleLock lock(&m_lock, TRUE);
  return m_name;
}

CString CTraceLogger::GetDirectory() const {
  CSingleLock lock(&m_lock, TRUE);
  return m_directory;
}

ULONGLONG CTraceLogger::Now() const {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const ULONGLONG t = FileTimeToU64(ft);
  // 1970-01-01 in 100-nanosecond steps since 1601; dividing by 10000 leaves milliseconds. An
  // earlier clock gives 0 instead of wrapping around.
  constexpr ULONGLONG kUnixEpoch = 116444736000000000ull;
  return t > kUnixEpoch ? (t - kUnixEpoch) / 10000 : 0;
}

// Returns space for the caller to fill under the same lock, or null when the line is refused. A
// refused line uses up no number, so numbers run on without gaps from file to file.
BYTE* CTraceLogger::AppendLine(DWORD messageId, const CTraceLoggable* source, DWORD length, CTraceBuffer* buffer) {
  CSingleLock lock(&m_lock, TRUE);
  // Such a line fits no block: refusing it here keeps it from starting a file of its own at
  // every attempt.
  if (length > kMaxPackedArgs) return nullptr;
  const ULONGLONG time = Now();
  if (m_files.empty()) m_files.emplace(m_nextLine, CTraceFile(this, m_nextLine, m_nextFile++));

  CTraceFile& newest = m_files.rbegin()->second;
  if (BYTE* space = newest.Append(messageId, source, time, length, m_nextLine, buffer)) {
    ++m_nextLine;
    return space;
  }
  // A file that holds no line yet refused it: a new file would refuse it as well.
  if (newest.GetLineCount() == 0) return nullptr;

  CTraceFile fresh(this, m_nextLine, m_nextFile++);
  // Tried before the file enters the map, so a refusal leaves no empty file there. The space
  // outlives this local object, so copies of a CTraceFile must share their buffers.
  BYTE* space = fresh.Append(messageId, source, time, length, m_nextLine, buffer);
  if (!space) return nullptr;
  m_files.emplace(m_nextLine, fresh);
  while (m_files.size() > 1 && m_size != 0 && m_size < m_nextLine - m_files.begin()->first) DropOldest();
  ++m_nextLine;
  return space;
}

void CTraceLogger::DropOldest() {
  // Erasing lets the file go; a marked file writes itself then.
  m_files.erase(m_files.begin());
}

ULONGLONG CTraceLogger::GetFirstLine() {
  CSingleLock lock(&m_lock, TRUE);
  return m_files.empty() ? 0 : m_files.begin()->first;
}

ULONGLONG CTraceLogger::GetLineCount() {
  CSingleLock lock(&m_lock, TRUE);
  return m_files.empty() ? 0 : m_nextLine - m_files.begin()->first;
}

CTraceLine CTraceLogger::ReadLine(ULONGLONG line) {
  CSingleLock lock(&m_lock, TRUE);
  auto it = m_files.upper_bound(line);
  if (it == m_files.begin()) return CTraceLine();
  return std::prev(it)->second.ReadLine(this, line);
}

BOOL CTraceLogger::WaitForNewLine(DWORD milliseconds) {
  return WaitForSingleObject(m_newLine, milliseconds) == WAIT_OBJECT_0;
}

void CTraceLogger::Flush(DWORD count) {
  CSingleLock lock(&m_lock, TRUE);
  const ULONGLONG first = m_nextLine > count ? m_nextLine - count : 0;
  MarkLines(first, m_nextLine - first);
}

void CTraceLogger::MarkLines(ULONGLONG first, ULONGLONG count) {
  CSingleLock lock(&m_lock, TRUE);
  const ULONGLONG end = first + count;
  for (auto it = m_files.begin(); it != m_files.end(); ++it) {
    const ULONGLONG fileFirst = it->first;
    // A file ends where the next begins, the newest at the next unused number. With files at 0 and
    // 100, marking 90 to 109 gives ten lines to each.
    const ULONGLONG fileEnd = std::next(it) == m_files.end() ? m_nextLine : std::next(it)->first;
    const ULONGLONG low = std::max(first, fileFirst);
    const ULONGLONG high = std::min(end, fileEnd);
    if (low < high) it->second.MarkLines(low, high - low);
  }
}

DWORD CTraceLogger::SaveFiles() {
  // Goes from the oldest file on and ends at the first error, which it returns; 0 means each save
  // succeeded.
  CSingleLock lock(&m_lock, TRUE);
  for (auto& [first, file] : m_files)
    if (const DWORD error = file.Save()) return error;
  return 0;
}

CString CTraceLogger::FilePath(DWORD fileIndex) const {
  CSingleLock lock(&m_lock, TRUE);
  std::tm local{};
  // The logger's start time, not the current one, so its files share one stamp and differ by
  // index: 10 ends the name in 000A.KVT.
  const std::time_t start = m_startTime;
  localtime_r(&start, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  CString path;
  if (!m_directory.IsEmpty()) {
    path = m_directory;
    if (path[path.GetLength() - 1] != u'/') path += u"/";
  }
  path += m_name;
  path += CString(stamp);
  path.AppendFormat(u"%.4X.KVT", fileIndex);
  return path;
}

std::size_t CTraceLogger::GetFileCount() {
  CSingleLock lock(&m_lock, TRUE);
  return m_files.size();
}

}  // namespace svc
