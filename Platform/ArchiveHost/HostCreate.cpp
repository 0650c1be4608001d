// Creating a volume: its buckets, its set and its file system's first values.

#include "HostInternal.h"

using namespace hostinternal;


CStatus CArchiveHost::CreateVolume(const std::string& name, const ArchiveHostVolumeOptions& options,
                                   ArchiveHostVolume& created) {
  return Guard(__FILE__, __LINE__, [&]() -> CStatus {
    if (!m_started) return CErrorGenMessage(__FILE__, __LINE__, kvcode::WrongState, CString(u"not started"));
    if (CStatus bad = CheckVolumeName(__FILE__, __LINE__, name); bad.Failed()) return bad;
    if (FindVolume(name)) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::VolumeExists, W(name));
    if (options.writeStrategy > 2)
      return Invalid(__FILE__, __LINE__, "write strategy " + std::to_string(options.writeStrategy) + " (1 or 2)");
    if (options.blockSize != 0 && options.blockSize < kMinBlockSize)
      return Invalid(__FILE__, __LINE__, "block size " + std::to_string(options.blockSize) + " (5242880 bytes at least)");

    CFactory<CArchiveFileSystem>* registry = CFactory<CArchiveFileSystem>::Factory;
    auto v = std::make_unique<Volume>();
    v->name = name;
    v->typeName = options.typeName;
    v->fileSystem.reset(registry ? registry->Create(W(options.typeName), m_system.get()) : nullptr);
    CCloudFileSystem* cloud = v->Cloud();
    if (!cloud) return CErrorGenMessage(__FILE__, __LINE__, kvhostcode::NoFileSystemType, W(options.typeName));
    if (options.writeStrategy) cloud->SetWriteStrategy(options.writeStrategy);

    // The next number of the type's volume set.
    const DWORD setNumber = cloud->GetDefaultVolumeSetID(nullptr).GetNumber();
    DWORD number = 1;
    for (auto& other : m_volumes) {
      const CVolumeID id = other->volume->GetID();
      if (id.GetVolumeSetID().GetNumber() == setNumber) number = std::max(number, id.GetNumber() + 1);
    }
    const CVolumeID id(CVolumeSetID(m_system->GetSystemID(), setNumber), number);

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
    CMedium* medium = nullptr;
    CStatus s = v->fileSystem->AllocateMedium(id, W(options.serial), 0, 1, medium);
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
    m_volumes.push_back(std::move(v));
    Describe(*kept, created);
    return {};
  });
}
