// Creating a volume: its buckets, its set and its file system's first values.

#include "HostInternal.h"

using namespace hostinternal;

std::string CArchiveHost::ContainerNamedAfter(const std::string& typeName, const CVolumeID& id) {
  // The file systems name a volume's container after its id, in lower case, behind a prefix of
  // the store's and perhaps before a replica's suffix.
  CString text = id.ToString();
  text.MakeLower();
  for (auto& e : m_endpoints) {
    if (!SameNoCase(e->typeName, typeName)) continue;
    for (CMedium* m : e->changer->GetMediaSet().Snapshot()) {
      CString name = m->GetIdentity().GetText();
      if (name.MakeLower().Find(text.GetString()) >= 0) return U(m->GetIdentity().GetText());
    }
  }
  return {};
}

CStatus CArchiveHost::CheckVolumeArguments(const std::string& name, const ArchiveHostVolumeOptions& options) {
  if (CStatus bad = CheckVolumeName(__FILE__, __LINE__, name); bad.Failed()) return bad;
  if (options.writeStrategy > 2)
    return Invalid(__FILE__, __LINE__, "write strategy " + std::to_string(options.writeStrategy) + " (1 or 2)");
  if (options.blockSize != 0 && options.blockSize < kMinBlockSize)
    return Invalid(__FILE__, __LINE__, "block size " + std::to_string(options.blockSize) + " (5242880 bytes at least)");
  return {};
}

CStatus CArchiveHost::CreateVolume(const std::string& name, const ArchiveHostVolumeOptions& options,
                                   ArchiveHostVolume& created) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    if (CStatus bad = CheckVolumeArguments(name, options); bad.Failed()) return bad;
    if (FindVolume(name)) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists, W(name));

    CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
    auto v = std::make_unique<Volume>();
    v->name = name;
    v->typeName = options.typeName;
    v->fileSystem.reset(registry ? registry->Create(W(options.typeName), m_system.get()) : nullptr);
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(options.typeName));
    if (options.writeStrategy) cloud->SetWriteStrategy(options.writeStrategy);

    // A serial mistyped is told as media and recognise tell it, with where the stores are listed;
    // a store of another type is named as such.
    if (!options.serial.empty() && std::none_of(m_endpoints.begin(), m_endpoints.end(), [&](const auto& e) {
          return SameNoCase(e->typeName, options.typeName) && SameNoCase(e->serial, options.serial);
        })) {
      for (auto& e : m_endpoints)
        if (SameNoCase(e->serial, options.serial))
          return NoSuchStore(__FILE__, __LINE__, options.serial + " of type " + options.typeName + ": " + e->serial +
                                                     " is a store of type " + e->typeName);
      // No store of the type was made at all: why not is the answer.
      for (const auto& [factory, failure] : m_setUpFailures)
        if (SameNoCase(factory, options.typeName)) return failure;
      return NoSuchStore(__FILE__, __LINE__, options.serial);
    }
    // The file system picks the store among those of its type: their inventories have ended
    // first, so that the new bucket is placed beside what they listed, not under a listing.
    // A store whose inventory failed (it did not answer, or refused) would take the new bucket's
    // requests through every retry, near a minute, to fail as the inventory did: when no store
    // of the choice answered, the first one's reason ends the creation at once. A store that came
    // back since has had its reconnect poll's inventory succeed; one that failed its set-up gives
    // that reason below.
    CStatus away;
    bool answered = false;
    for (auto& e : m_endpoints)
      if (e->typeName == options.typeName && (options.serial.empty() || SameNoCase(e->serial, options.serial))) {
        AwaitInventory(*e);
        std::lock_guard<std::mutex> lock(e->inventory->lock);
        if (e->init.Failed() || e->inventory->status.Succeeded())
          answered = true;  // or is left to say its set-up's failure
        else if (away.Succeeded())
          away = e->inventory->status;
      }
    if (!answered && away.Failed()) return away;

    // The next number of the type's volume set whose container no store of the type holds. A
    // forgotten volume leaves its container in the store, named after its id; a new volume given
    // that number would be refused a container of that name at every attempt.
    const DWORD setNumber = cloud->GetDefaultVolumeSetID(nullptr).GetNumber();
    DWORD number = 1;
    for (auto& other : m_volumes) {
      const CVolumeID held = other->volume->GetID();
      if (held.GetVolumeSetID().GetNumber() == setNumber) number = std::max(number, held.GetNumber() + 1);
    }
    while (!ContainerNamedAfter(options.typeName, CVolumeID(CVolumeSetID(m_system->GetSystemID(), setNumber), number))
                .empty())
      ++number;
    const CVolumeID id(CVolumeSetID(m_system->GetSystemID(), setNumber), number);
    CMedium* medium = nullptr;
    CStatus s = v->fileSystem->AllocateMedium(id, W(options.serial), 0, 1, medium);
    // A container of the name is there all the same (made since the stores were listed, say,
    // by a host of the same system id): which one, and how it becomes a volume again.
    if (s.GetErrorCode() == kvcode::DuplicateEntry) {
      s.Discard();
      std::string container = ContainerNamedAfter(options.typeName, id);
      const std::string kind = SameNoCase(options.typeName, "Azure") ? "container" : "bucket";
      if (container.empty()) container = "named after the volume id " + U(id.ToString());
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists,
                              W("the " + kind + " " + container + " is in the store already: kvhost recognise takes " +
                                "it back as a volume"));
    }
    if (s.Failed()) return s;
    if (!medium) return CErrorGenMessage(__FILE__, __LINE__, kvcode::NoReplicaMedium, id.ToString());
    CChanger* changer = medium->GetLocation().pChanger;
    Endpoint* endpoint = EndpointOf(changer);
    auto forget = [&] {
      if (changer) changer->Forget(medium).Ignored();
    };
    if (!endpoint) {
      forget();
      return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeOffline, W(name));
    }
    v->serial = endpoint->serial;
    v->bucket = U(medium->GetIdentity().GetText());
    v->medium = medium;
    v->path = m_options.dataDirectory + "/volumes/" + U(id.ToString()) + ".vol";

    s = m_system->CreateVolume(id.GetVolumeSetID(), id.GetNumber(), W(name), v->volume);
    if (s.Succeeded()) s = v->fileSystem->SetVolume(v->volume);
    if (s.Failed()) {
      forget();
      return s;
    }
    v->volume->SetFileSystem(v->fileSystem.get());
    v->volume->AddReplica(medium, 0);
    // The first volume of a set lets its file system give the set what it keeps of it.
    CVolumeSet* set = v->volume->GetVolumeSet();
    if (set && set->GetVolumes().Count() == 1) s = v->fileSystem->InitialiseNewVolumeSet(set, v->volume);
    if (s.Failed()) {
      v->volume->SetFileSystem(nullptr);
      forget();
      return s;
    }

    s = Mount(*v);
    if (s.Succeeded()) {
      s = Run(*m_system, NewOperation(*v->fileSystem, v->volume, kvkind::Format));
    }
    // A block size of the volume's own replaces the setting's, in the bucket as well.
    if (s.Succeeded() && options.blockSize) {
      cloud->SetFileSystemBlockSize(options.blockSize);
      if (auto* container = dynamic_cast<CCloudContainer*>(medium)) {
        container->SetAttribute(CString(u"Korvane_BlockSize"), kv::Format(u"%u", options.blockSize));
        s = container->UploadAttributes();
      }
    }
    CStatus d = Dismount(*v);
    if (s.Succeeded()) s = d;
    if (s.Succeeded()) s = v->volume->OpenCatalogue(true, false);
    if (s.Succeeded()) s = SaveVolume(*v);
    if (s.Failed()) {
      // Nothing is kept of a volume that is not usable: the host forgets it (a bucket made in
      // the store stays, empty or half formatted, for the administrator to remove).
      v->volume->CloseCatalogue().Ignored();
      v->volume->SetFileSystem(nullptr);
      forget();
      v->medium = nullptr;
      return s;
    }
    Volume* kept = v.get();
    if (m_options.serving) kept->MarkServing();
    m_volumes.push_back(std::move(v));
    Describe(*kept, created);
    return {};
  });
}
