// The log hook. Only request lines reach it (see EndpointCore::ResourceText).
#include <atomic>

#include "Internal.h"

namespace {
std::atomic<CAWSLogger::LogFunction> g_function{nullptr};
std::atomic<void*> g_context{nullptr};
}  // namespace

void CAWSLogger::SetLogFunction(LogFunction function, void* context) {
  g_context.store(context);
  g_function.store(function);
}

void CAWSLogger::Log(const char* text) {
  if (auto f = g_function.load()) f(g_context.load(), text);
}

namespace pailwire {
bool LogEnabled() { return g_function.load() != nullptr; }
void LogLine(const std::string& line) { CAWSLogger::Log(line.c_str()); }
}  // namespace pailwire
