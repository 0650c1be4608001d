// The sqlite3 tool run on a store file, as an administrator would run it: tests plant rows behind
// the store's back with it, in a process of its own.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace docstore::test {

// A text as an SQL literal.
inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline bool RunSqlite3(const std::string& file, const std::string& sql) {
  std::vector<std::string> args = {"sqlite3", "-bail", "-cmd", ".timeout 10000", file, sql};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace docstore::test
