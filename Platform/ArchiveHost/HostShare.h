// The host's seat in the file set that hosts share through the document store: the file system
// of the document-store plug-in ("CosmosDB") started as the host's global lock provider, with the
// account configured in the registry (the first subkey of "Software\Korvane\Korvane Sync
// Service\CosmosDB Accounts"). Every host connected to the same store sees one set of small
// files, one holder per file lock, and the changes the others make, as its change-feed poll
// brings them.
//
// The host plays the kernel file system of one namespace (ShareNamespace): it keeps the names,
// sizes and writers of the files it knows, and asks the file system to store, read and delete
// their content and to claim and release their locks, one single-step operation each. Its lock
// records sit in "<data folder>/kernel-<ShareNamespace>", so a restarted host still knows which
// locks it holds.
//
//   CHostShare share(host);                          // a started CArchiveHost
//   CStatus s = share.Open([](const std::string& name, const HostShareFile* file) { ... });
//   s = share.Put("notes/today.txt", bytes);
//   DWORD holder = 0; WORD holderShare = 0;
//   s = share.Lock("notes/today.txt", 0, holder, holderShare);   // holder == share.GetSystemId(): held
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KVService/Status.h"

class CArchiveHost;
class CArchiveFileSystem;
class CArchiveFileSystemOperation;
class CKernelInterface;

struct HostShareFile {
  std::string name;
  DWORD writer = 0;  // system id of the host that wrote it last
  DWORD attributes = 0;
  DWORD size = 0;
};

class CHostShare {
 public:
  // The namespace number the files of the set carry: the same at every host.
  static constexpr DWORD ShareNamespace = 2;
  static constexpr DWORD FileAttributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
  // How long Open waits for the first pass of the change-feed poll (the load of every file the
  // store holds).
  static constexpr unsigned FirstLoadSeconds = 60;

  // A change another host made, as the poll brings it: the file as it now is, or null when it
  // was deleted. Called on the poll thread.
  using ChangeCallback = std::function<void(const std::string& name, const HostShareFile* file)>;

  explicit CHostShare(CArchiveHost& host);
  ~CHostShare();
  CHostShare(const CHostShare&) = delete;
  CHostShare& operator=(const CHostShare&) = delete;

  // Initialises, connects and starts the lock provider, and answers once the first pass has
  // loaded the files the store holds already (those are not told to onChange). Fails when no
  // plug-in registered the file system, when no account is configured (or it has no endpoint or
  // key), when the store cannot be reached, or when the first pass does not end in time.
  CStatus Open(ChangeCallback onChange);
  // Releases the locks this object claimed and still holds, and stops the provider.
  void Close();

  DWORD GetSystemId() const;

  // Stores the whole content under name (a new version of a file that exists).
  CStatus Put(const std::string& name, const std::vector<BYTE>& data);
  // The whole content; a missing or deleted file is an error status naming it, never an empty
  // file.
  CStatus Get(const std::string& name, std::vector<BYTE>& data);
  // A name that no file has (in the store, not only in this host's list) is an error status.
  CStatus Remove(const std::string& name);
  // The files this host knows, in name order (ignoring case).
  std::vector<HostShareFile> List() const;
  // Claims the file's lock with share access `share`. Granted when holder comes back as
  // GetSystemId(); otherwise holder and holderShare name the host that has it.
  CStatus Lock(const std::string& name, WORD share, DWORD& holder, WORD& holderShare);
  // Releases the file's lock when this host holds it (by its own record of the claim, which
  // outlives a restart); an error status otherwise, and nothing is released.
  CStatus Unlock(const std::string& name);

 private:
  // One single-step operation of the provider on its volume, for a file of the namespace.
  CStatus Run(DWORD kind, const std::string& name, const std::function<void(CArchiveFileSystemOperation&)>& fill);

  CArchiveHost& m_host;
  CKernelInterface* m_kernel = nullptr;
  std::unique_ptr<CArchiveFileSystem> m_provider;
  bool m_open = false;
  std::mutex m_mutex;            // m_claimed
  std::set<std::string> m_claimed;  // names this object holds the lock of
};
