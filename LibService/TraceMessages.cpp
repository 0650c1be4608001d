// The trace message library of a service: a text catalogue ("Trc" + service name + ".msg")
// beside the program, or in the archive service's installation folder. The logger reads it only
// to learn how each insert of a message is stored; the activity display reads it to show lines.

#include "LibService/TraceLogger.h"
#include "Win/ErrorCodes.h"
#include "Win/MessageCatalogue.h"
#include "Win/Registry.h"

namespace svc {

namespace {

class CCatalogueSource : public CTraceMessageSource {
 public:
  explicit CCatalogueSource(std::shared_ptr<const kv::CMessageCatalogue> catalogue)
      : m_catalogue(std::move(catalogue)) {}
  bool GetMessageText(DWORD messageId, CString& text) const override {
    const CString* found = m_catalogue->Find(messageId);
    if (!found) return false;
    text = *found;
    return true;
  }

 private:
  std::shared_ptr<const kv::CMessageCatalogue> m_catalogue;
};

std::string CatalogueFile(std::string name) {
  constexpr std::string_view kExtension = ".msg";
  if (name.size() < kExtension.size() || name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
    name += kExtension;
  return name;
}

std::shared_ptr<const kv::CMessageCatalogue> Load(const std::string& path, DWORD& error) {
  error = 0;
  auto catalogue = kv::CMessageCatalogue::Load(path, &error);
  if (!catalogue && error == 0) error = ERROR_FILE_NOT_FOUND;
  return catalogue;
}

}  // namespace

DWORD LoadTraceMessageLibrary(LPCWSTR fileName) {
  SetTraceMessageSource(nullptr);
  const std::string name = CatalogueFile(CString(fileName).ToUtf8());

  // A bare name is looked for beside the program, as a library would be.
  DWORD error = 0;
  const bool bare = name.find('/') == std::string::npos;
  auto catalogue = Load(bare ? kv::CMessageCatalogue::PathInProgramFolder(name) : name, error);
  if (!catalogue && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;

  if (!catalogue) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvane\\COM API", 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return DWORD(status);
    WCHAR folder[260] = {};
    DWORD type = 0, size = sizeof folder;
    status = RegQueryValueExW(key, u"installed", nullptr, &type, reinterpret_cast<LPBYTE>(folder), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return DWORD(status);
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
    std::string path = CString(kv::RegDataText({reinterpret_cast<const BYTE*>(folder), size})).ToUtf8();
    if (!path.empty() && path.back() != '/') path += '/';
    const std::size_t slash = name.rfind('/');
    catalogue = Load(path + (slash == std::string::npos ? name : name.substr(slash + 1)), error);
    if (!catalogue) return error;
  }
  SetTraceMessageSource(std::make_shared<CCatalogueSource>(std::move(catalogue)));
  return 0;
}

}  // namespace svc
