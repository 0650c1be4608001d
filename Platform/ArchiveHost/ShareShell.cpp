// The conversation of `kvhost share`. Commands run one at a time on the reading thread; the
// provider's poll thread prints the changes of other hosts in between, whole lines each, under
// the same lock.
#include "ShareShell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveHost.h"
#include "HostShare.h"
#include "KVService/System.h"
#include "KVService/Trace.h"
#include "Win/Utf.h"

// Runs a line-oriented command conversation over a shared file set. RunShareShell installs the
// stop signals and builds a CShell, whose Run sends the trace to a log and whose Converse joins
// the set, then loops: CLineReader yields a line, Command splits it with Words, calls m_share and
// answers through Say. Changes from other hosts reach Say through the callback given to Open, so
// m_lock keeps lines from the two sources apart. Names and content pass through Quote on the way
// out, and Words undoes the same escapes on the way in. The stop pipe must exist before the
// handlers that write to it and outlive them.
const char* const kShareUsage =
    "Usage: kvhost share\n"
    "\n"
    "Joins the file set that hosts share through the document store of the account configured\n"
    "under HKLM\\Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts (its first subkey:\n"
    "\"Endpoint\" and \"AuthorizationKey\"), as the global lock provider of this host, whose\n"
    "identity is its system id (--system-id). Then takes commands on standard input, one a line,\n"
    "and answers each with one line; changes made by other hosts are printed as they arrive.\n"
    "\n"
    "Commands:\n"
    "  put NAME FILE      store the content of the local FILE as NAME\n"
    "  write NAME TEXT    store TEXT (the rest of the line, or one quoted word) as NAME\n"
    "  get NAME FILE      write the content of NAME into the local FILE\n"
    "  cat NAME           print the content of NAME (quoted)\n"
    "  rm NAME            delete NAME\n"
    "  ls                 the files this host knows: name, size, writer\n"
    "  lock NAME [SHARE]  claim the lock of NAME (SHARE: share access, default 0)\n"
    "  unlock NAME        release the lock of NAME if this host holds it\n"
    "  help               this list\n"
    "  quit               release the locks taken here and end (so do the end of input, Ctrl-C\n"
    "                     and SIGTERM)\n"
    "The host's trace messages are appended to share-trace.log in its data folder.\n"
    "\n"
    "Answers, one line each, by their first word:\n"
    "  ready ID files N                    joined: this host's id, the files found\n"
    "  ok VERB NAME ...                    done; cat: ok cat NAME SIZE \"CONTENT\"\n"
    "  file NAME SIZE WRITER               one per file of ls, then: ok ls COUNT\n"
    "  refused lock NAME holder ID share S another host holds the lock\n"
    "  error VERB [NAME]: TEXT             failed, with the status code and the store's words\n"
    "  change put NAME SIZE WRITER         another host wrote NAME\n"
    "  change rm NAME                      another host deleted NAME\n"
    "Names are one word, or double-quoted with C escapes (\\\" \\\\ \\n \\t \\xHH), and printed so.\n";

namespace {

// Eight upper-case digits with leading zeros: 0x1A becomes 0000001A, so ids have one width and
// compare as text.
std::string HexId(DWORD id) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", id);
  return b;
}

// Bare when the text is a plain word, else quoted with escapes; bytes of text that is not UTF-8
// are escaped one by one.
std::string Quote(const std::string& text, bool always = false) {
  // An empty text is never plain: printed bare it would vanish from the line and shift the words
  // after it, so it comes out as "".
  bool plain = !text.empty() && !always;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\\' || c == 0x7F) plain = false;
  if (plain) return text;
  // Judged once for the whole text: a single malformed byte makes each byte from 0x80 up print as
  // \xHH, including those of sequences that are well formed on their own.
  const bool utf8 = kv::IsUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      // Two digits, always, because Words reads exactly two after \x. Byte 0x01 followed by the
      // character 4 prints as \x014 and reads back as the same two characters.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Splits a command line into words; a word in double quotes may hold blanks and escapes. Sets
// error for an unfinished quote or a bad escape.
std::vector<std::string> Words(const std::string& line, std::string& error, std::vector<std::size_t>* starts = nullptr) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    // The offset in the raw line, at an opening quote if there is one; the write command uses it
    // to take its text unsplit. On success starts and words have the same length and order.
    if (starts) starts->push_back(i);
    std::string w;
    // A quote is special just at the start of a word: a"b c" gives the two words a"b and c",
    // quotes kept.
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
      words.push_back(w);
      continue;
    }
    ++i;
    // Tells a closing quote from running off the line. A backslash as the last character also
    // leaves this false and so ends as an unfinished quote.
    bool closed = false;
    while (i < line.size()) {
      const char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        w += c;
        continue;
      }
      if (i >= line.size()) break;
      const char e = line[i++];
      if (e == 'n') w += '\n';
      else if (e == 't') w += '\t';
      else if (e == '"' || e == '\\') w += e;
      else if (e == 'x' && i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
               std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
        // Cannot throw: both characters were checked to be hex digits. \x41 gives A, and i then
        // moves past the pair.
        w += char(std::stoi(line.substr(i, 2), nullptr, 16));
        i += 2;
      } else {
        error = std::string("bad escape \\") + e;
        return {};
      }
    }
    if (!closed) {
      error = "unfinished quote";
      return {};
    }
    // Reached for a quoted word, which may be empty. No blank is needed after the closing quote:
    // "a"b gives the words a and b.
    words.push_back(w);
  }
  return words;
}

// "0xC000006B ReadFile: not found: ...": the code, then the status's texts.
std::string Explain(const CStatus& s) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", s.GetErrorCode());
  std::string out = code;
  if (CError* e = s.GetError()) {
    // Collects the distinct insert texts, joined by "; ". A text is dropped when it occurs
    // anywhere in what is already collected, so after "read x failed" a later "x" adds nothing.
    std::string inserts;
    for (const CString& i : e->GetInserts()) {
      const std::string t = i.ToUtf8();
      // A member's failure names the member twice (in the store's words and on its own).
      if (!t.empty() && inserts.find(t) == std::string::npos) inserts += (inserts.empty() ? "" : "; ") + t;
    }
    if (!inserts.empty()) out += " " + inserts;
    const std::string ex = e->GetExceptionText().ToUtf8();
    if (!ex.empty()) out += " (" + ex + ")";
  }
  // One line per answer, whatever the store said.
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// A stop signal's handler only writes a byte into this pipe, which the line reader watches beside
// its input: whichever thread the signal lands on, the conversation ends on its own thread.
int g_stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  const char c = 1;
  // The signal may land between a failed call and the code that looks at its errno; without the
  // restore, the write here could replace that value.
  const int saved = errno;
  (void)!::write(g_stopPipe[1], &c, 1);
  errno = saved;
}

// Lines of a file descriptor, until its end or a stop signal.
class CLineReader {
 public:
  explicit CLineReader(int fd) : m_fd(fd) {}
  // False at the end of input or after a stop signal.
  bool Next(std::string& line) {
    for (;;) {
      // Lines already buffered are handed out before the descriptors are looked at again. One read
      // may bring several commands, and a poll at this point could wait for input that has already
      // arrived.
      const std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
      }
      if (m_eof) {
        // A last line without a newline still counts: input ending in "ls" yields ls once, then
        // false on the next call.
        if (m_buffer.empty()) return false;
        line.swap(m_buffer);
        m_buffer.clear();
        return true;
      }
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
      // Waits without a time limit. Without a stop pipe only the first entry is passed, so the
      // input alone is watched.
      if (::poll(fds, g_stopPipe[0] >= 0 ? 2 : 1, -1) < 0) {
        // A signal handled on this thread interrupts the poll; going round again finds the byte
        // its handler wrote into the pipe.
        if (errno == EINTR) continue;
        return false;
      }
      // Looked at before the input, so a stop wins when both are ready. The byte is left in the
      // pipe, so it stays readable for the rest of this run.
      if (g_stopPipe[0] >= 0 && fds[1].revents) return false;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read error other than the two retried above is treated like the end of input: what is
      // buffered is still delivered.
      if (n <= 0)
        m_eof = true;
      else
        m_buffer.append(chunk, std::size_t(n));
    }
  }

 private:
  int m_fd;
  std::string m_buffer;
  bool m_eof = false;
};

// One conversation: owns the share session and writes the answers to a stream that the caller
// keeps open and closes.
class CShell {
 public:
  CShell(CArchiveHost& host, std::FILE* out, const std::function<void()>& joined)
      : m_share(host), m_out(out), m_joined(joined) {}

  // The hook is in place before Converse joins the set, so messages from joining are kept too.
  int Run(CArchiveHost& host, int in) {
    // The system's trace goes to a file of the data folder, as the service's trace would: what
    // the provider and the store's type report (connecting, skipped documents, a poll that could
    // not be armed) is kept for later.
    CTrace& trace = host.GetSystem()->GetTrace();
    const std::string tracePath = host.GetSystem()->GetDataDirectoryUtf8() + "/share-trace.log";
    // Opened for appending, so earlier runs stay in the log. If it cannot be opened the
    // conversation goes on without a log.
    std::FILE* traceFile = std::fopen(tracePath.c_str(), "a");
    if (traceFile)
      trace.SetHook([traceFile](const CTraceRecord& r) {
        std::string line = "0x" + HexId(r.id) + " " + r.source.ToUtf8();
        for (const CString& i : r.inserts) line += " [" + i.ToUtf8() + "]";
        std::fprintf(traceFile, "%s\n", line.c_str());
        // Flushed per record, so the log is up to date while the conversation is still running.
        std::fflush(traceFile);
      });
    const int rc = Converse(in);
    // The hook holds the raw FILE pointer, so it is taken off before the file is closed; in the
    // other order a late record would write to a closed stream.
    trace.SetHook(nullptr);
    if (traceFile) std::fclose(traceFile);
    return rc;
  }

 private:
  int Converse(int in) {
    // The callback gets a null file for a deletion, otherwise the new size and writer. It goes
    // through Say, since it can run while a command is answering.
    CStatus s = m_share.Open([this](const std::string& name, const HostShareFile* file) {
      if (file)
        Say("change put " + Quote(name) + " " + std::to_string(file->size) + " " + HexId(file->writer));
      else
        Say("change rm " + Quote(name));
    });
    if (s.Failed()) {
      // Told twice: on the output for a program following the conversation, and on stderr for a
      // person.
      Say("error share: " + Explain(s));
      std::fprintf(stderr, "kvhost: share failed: %s\n", Explain(s).c_str());
      return 1;
    }
    if (m_joined) m_joined();
    Say("ready " + HexId(m_share.GetSystemId()) + " files " + std::to_string(m_share.List().size()));
    std::string line;
    CLineReader reader(in);
    while (reader.Next(line)) {
      // Lets input with CRLF line ends work; otherwise the carriage return would become part of
      // the last word.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!Command(line)) break;
    }
    m_share.Close();
    return 0;
  }

  // The text and its newline are written under one hold of the lock, then flushed, so a program at
  // the other end of a pipe gets each answer without waiting for a buffer to fill.
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> l(m_lock);
    std::fputs(line.c_str(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
  }
  void Error(const std::string& verb, const std::string& name, const std::string& text) {
    Say("error " + verb + (name.empty() ? "" : " " + Quote(name)) + ": " + text);
  }

  // False to end the conversation.
  bool Command(const std::string& line) {
    std::string bad;
    std::vector<std::size_t> starts;
    const std::vector<std::string> w = Words(line, bad, &starts);
    // Checked before the empty case: Words returns no words on an error, which would otherwise
    // pass for a blank line and get no answer.
    if (!bad.empty()) {
      Error("usage", "", bad);
      return true;
    }
    // Blank lines and lines starting with # are passed over without an answer. A quoted empty
    // first word is not blank: its [0] is the terminating null, and it goes on to the unknown
    // command answer.
    if (w.empty() || w[0][0] == '#') return true;
    const std::string& verb = w[0];
    // Counts include the verb, so "cat NAME" needs 2. On a mismatch the usage error is already
    // said and the caller just returns.
    auto needs = [&](std::size_t least, std::size_t most, const char* form) {
      if (w.size() >= least && w.size() <= most) return true;
      Error("usage", "", std::string("kvhost share: ") + form);
      return false;
    };
    if (verb == "quit" || verb == "exit") {
      Say("ok quit");
      return false;
    }
    if (verb == "help") {
      const std::string text = kShareUsage;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // Each help line gets a leading "# ", so a program reading the answers can tell it from a
        // result; "ok help" closes the list.
        Say("# " + text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
      }
      Say("ok help");
      return true;
    }
    if (verb == "ls") {
      if (!needs(1, 1, "ls")) return true;
      const std::vector<HostShareFile> files = m_share.List();
      for (const HostShareFile& f : files)
        Say("file " + Quote(f.name) + " " + std::to_string(f.size) + " " + HexId(f.writer));
      Say("ok ls " + std::to_string(files.size()));
      return true;
    }
    if (verb == "put" || verb == "get") {
      if (!needs(3, 3, verb == "put" ? "put NAME FILE" : "get NAME FILE")) return true;
      if (verb == "put") {
        std::ifstream file(w[2], std::ios::binary);
        // Error returns nothing; the comma makes the statement yield true, which keeps the
        // conversation going after a failed command. The same form is used below.
        if (!file) return Error(verb, w[1], "cannot read " + w[2] + ": " + std::strerror(errno)), true;
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return Put(verb, w[1], bytes), true;
      }
      std::vector<BYTE> data;
      // Fetched before the local file is opened: a failed get leaves an existing FILE as it was
      // instead of truncating it.
      CStatus s = m_share.Get(w[1], data);
      if (s.Failed()) return Error(verb, w[1], Explain(s)), true;
      std::ofstream file(w[2], std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
      // Closed before the stream is tested, as buffered bytes may fail to be written only at the
      // close, on a full disk for instance.
      file.close();
      if (!file) return Error(verb, w[1], "cannot write " + w[2]), true;
      Say("ok get " + Quote(w[1]) + " " + std::to_string(data.size()));
      return true;
    }
    if (verb == "write") {
      if (w.size() < 2) return needs(2, 2, "write NAME TEXT"), true;
      // The text is the rest of the line as typed, unless it is one quoted word.
      std::string text;
      // "write a x  y" stores x  y with both blanks, and "write a "x y"" stores x y unquoted. With
      // more after the quoted word, as in "write a "x" y", the raw rest is stored, quotes
      // included. No third word stores an empty content.
      if (w.size() > 2) text = line[starts[2]] == '"' && w.size() == 3 ? w[2] : line.substr(starts[2]);
      return Put(verb, w[1], text), true;
    }
    if (verb == "cat") {
      if (!needs(2, 2, "cat NAME")) return true;
      std::vector<BYTE> data;
      CStatus s = m_share.Get(w[1], data);
      if (s.Failed()) return Error(verb, w[1], Explain(s)), true;
      // The size counts the stored bytes, not the escaped text: one newline is printed as 1 "\n".
      // The content is quoted even when it is a plain word.
      Say("ok cat " + Quote(w[1]) + " " + std::to_string(data.size()) + " " +
          Quote(std::string(data.begin(), data.end()), true));
      return true;
    }
    if (verb == "rm" || verb == "unlock") {
      if (!needs(2, 2, verb == "rm" ? "rm NAME" : "unlock NAME")) return true;
      CStatus s = verb == "rm" ? m_share.Remove(w[1]) : m_share.Unlock(w[1]);
      if (s.Failed()) return Error(verb, w[1], Explain(s)), true;
      Say("ok " + verb + " " + Quote(w[1]));
      return true;
    }
    if (verb == "lock") {
      if (!needs(2, 3, "lock NAME [SHARE]")) return true;
      unsigned long share = 0;
      if (w.size() == 3) {
        char* end = nullptr;
        // Base 0 takes decimal, 0x hex and leading-zero octal: 16, 0x10 and 020 are the same
        // share. The test below needs its empty check, since an empty word leaves end at the
        // terminator, as a good number does. "-1" wraps to a huge value and is refused by the
        // range.
        share = std::strtoul(w[2].c_str(), &end, 0);
        if (w[2].empty() || *end || share > 0xFFFF) return Error("usage", "", "SHARE is a number up to 65535"), true;
      }
      DWORD holder = 0;
      WORD holderShare = 0;
      CStatus s = m_share.Lock(w[1], WORD(share), holder, holderShare);
      if (s.Failed()) return Error(verb, w[1], Explain(s)), true;
      // Success of the call does not mean the lock was granted: holder tells who has it, and any
      // id but this host's is answered as refused.
      if (holder == m_share.GetSystemId())
        Say("ok lock " + Quote(w[1]) + " share " + std::to_string(holderShare));
      else
        Say("refused lock " + Quote(w[1]) + " holder " + HexId(holder) + " share " + std::to_string(holderShare));
      return true;
    }
    Error("usage", "", "unknown command " + Quote(verb) + " (help lists the commands)");
    return true;
  }

  // Shared by put and write; verb is passed along so that the answer names the command that was
  // typed.
  void Put(const std::string& verb, const std::string& name, const std::string& bytes) {
    CStatus s = m_share.Put(name, std::vector<BYTE>(bytes.begin(), bytes.end()));
    if (s.Failed()) return Error(verb, name, Explain(s));
    Say("ok " + verb + " " + Quote(name) + " " + std::to_string(bytes.size()));
  }

  CHostShare m_share;
  std::FILE* m_out;
  std::function<void()> m_joined;
  std::mutex m_lock;
};

}  // namespace

// If the pipe cannot be made, the handlers are left alone and the signals keep the effect they had
// before; the conversation then ends by quit or the end of input.
int RunShareShell(CArchiveHost& host, int in, std::FILE* out, const std::function<void()>& joined) {
  struct sigaction stop {}, oldInt {}, oldTerm {};
  const bool watched = ::pipe2(g_stopPipe, O_CLOEXEC) == 0;
  if (watched) {
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, &oldInt);
    ::sigaction(SIGTERM, &stop, &oldTerm);
  }
  int rc;
  {
    // The inner scope destroys the shell, and with it the share session, while the stop handlers
    // are still installed: a signal during that time just writes to the pipe.
    CShell shell(host, out, joined);
    rc = shell.Run(host, in);
  }
  if (watched) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::close(g_stopPipe[0]);
    ::close(g_stopPipe[1]);
    // Back to the state before the run, after the old handlers are restored and both ends closed;
    // -1 is what CLineReader tests to know there is no pipe to watch.
    g_stopPipe[0] = g_stopPipe[1] = -1;
  }
  return rc;
}
