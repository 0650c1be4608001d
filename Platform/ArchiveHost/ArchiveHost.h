// The least archive service that runs the storage plug-ins for real: it loads every plug-in of a
// folder, makes the changers of every registered changer factory, inventories their media,
// allocates and formats volumes through the file systems the plug-ins registered, and archives
// and restores folders of files through the service's scheduler, as the service does. Changers
// are S3 endpoints or Azure storage accounts, media buckets or blob containers: below (and in
// the field names) "endpoint" stands for either kind of changer and "bucket" for either kind of
// container; an account's serial is its name.
//
// What must outlive the process is kept in the data folder:
//   host.id                       the system id of this host (eight hex digits), made once, or
//                                 given (a host rebuilt after losing its data folder keeps the
//                                 id: the endpoint's metadata bucket holding its catalogue
//                                 copies is named by it)
//   volumes/<volume id>.vol       one volume: the host's values (name, type, endpoint serial,
//                                 bucket per replica) and the file system's own persisted
//                                 values, as one persistence document, replaced atomically
//   Catalogues/<volume id>...     the volume's catalogue, as the volume opens it
//   pending/<volume id>/...       the writes of several blocks started and not yet in the
//                                 committed catalogue, each with its run (PendingWrites.h): a
//                                 later archive of the same unchanged file repeats the write at
//                                 those blocks, and the connection sends only what the store
//                                 lacks
// A later process finds the volumes there and goes on where the last one stopped. A volume whose
// data folder was lost lives on in its bucket: a synced volume with the catalogue copy the sync
// put into the endpoint's metadata bucket, any other with its objects, from which its catalogue
// is rebuilt (Recognise, then Rebuild).
//
// Every call answers a CStatus; nothing thrown by the host or a plug-in leaves the library. Calls
// are made from one thread at a time (the host runs its own workers inside Archive and Restore).
//
//   CArchiveHost host({.dataDirectory = "/var/lib/korvane/host", .pluginDirectory = "build/plugins"});
//   CStatus s = host.Start();                       // plug-ins, endpoints, media, volumes
//   ArchiveHostVolume v;
//   s = host.CreateVolume("photos", {.typeName = "Core S3"}, v);
//   ArchiveHostSummary sum;
//   s = host.Archive("photos", "/home/me/photos", sum, progress);   // failed files in sum.failures
//   s = host.Restore("photos", "/tmp/back", "", sum, progress);
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KVService/Status.h"

class CSystem;
class CChanger;
class CChangerFactory;
class CVolume;
class CVolumeID;
class CMedium;
class CArchiveFileSystem;
class CKernelInterface;
class CResource;
class CDrive;
class CFileListFile;
struct PendingWrite;

// Codes the host raises itself (where the service has no code of its own, NT-style statuses).
namespace kvhostcode {
constexpr DWORD InvalidParameter = 0xC000000D;  // a bad argument: name, size, strategy; insert: what
constexpr DWORD NoSuchVolume = 0xC00007D2;      // insert: the volume name
constexpr DWORD VolumeExists = 0xC00007D0;      // insert: the volume name
constexpr DWORD NoFileSystemType = 0xC0000BC8;  // no plug-in registered the type; insert: the type
constexpr DWORD NoPlugins = 0xC0000135;         // the plug-in folder holds no loadable plug-in
constexpr DWORD VolumeOffline = 0xC00000A3;     // the volume's bucket is on no reachable endpoint
constexpr DWORD NoFreeConnection = 0xC0000C38;  // every connection of the endpoint holds a medium
constexpr DWORD Timeout = 0xC0000102;           // an operation did not end in time; insert: what
constexpr DWORD BadStateFile = 0xC0000034;      // a state file of the data folder cannot be used
constexpr DWORD NoSuchFile = 0xC000000F;        // a path the volume's catalogue does not hold; insert: it
constexpr DWORD FileExists = 0xC0000035;        // the new path of a rename is taken; insert: it
constexpr DWORD DirectoryNotEmpty = 0xC0000101; // a directory to delete still holds files; insert: it
constexpr DWORD VolumeClosed = 0xC00000A2;      // a synced volume takes no more changes; insert: its name
constexpr DWORD NotFinalised = 0xC0000184;      // a sync that did not finalise the volume; insert: why
constexpr DWORD BlockTaken = 0xC000022A;        // a replica's catalogue already holds the block; insert: it
constexpr DWORD FileChanged = 0xC0000467;       // a file changed while it was archived; inserts: it, what
constexpr DWORD NoSuchStore = 0xC00000CC;       // no store has the serial asked for; insert: it
constexpr DWORD NoSuchContainer = 0xC0000178;   // no store that answered holds the container; insert: it
}  // namespace kvhostcode

struct ArchiveHostOptions {
  std::string dataDirectory;    // created when missing
  std::string pluginDirectory;  // every lib*.so in it is loaded, in name order
  unsigned workers = 16;        // scheduler threads
  // The system id (eight hex digits) of a data folder that has none yet; empty: a new random
  // one. A data folder that has one must have this one.
  std::string systemId;
  // The host is `kvhost serve`: it marks the catalogues it writes (hostfiles::MarkServing), so
  // that a command refused one of them names it.
  bool serving = false;
  // A store that refuses the connection is not asked again by the inventories: the command lists
  // or makes, and tells the refusal at once. Otherwise (an archive, a restore, a serving host)
  // the store's retries and their waits carry a run past a store that restarts.
  bool refusalEnds = false;
};

struct ArchiveHostEndpoint {
  std::string typeName;
  std::string serial;  // as the endpoint's device record has it
  // Initialised, and its last inventory listed its containers: the store is usable. An S3
  // endpoint that cannot be reached is polled in the background and comes online (with a fresh
  // inventory) when it answers again.
  bool online = false;
  std::size_t media = 0;
  // Why it is offline, in the store's own words where it gave some: "HTTP 403
  // AuthenticationFailed: ...", "connection refused (...)", or a store that did not answer within
  // the setting "Store Answer Timeout" (kvhostcode::Timeout, "timed out: ...").
  CStatus status;
};

struct ArchiveHostMedium {
  std::string serial;  // of the endpoint
  std::string bucket;
  std::string volume;  // empty when no volume of this host is on it
};

struct ArchiveHostVolume {
  std::string name;
  std::string id;  // the volume id text
  // The 64-bit volume identifier that catalogue requests and notifications carry: the volume
  // set's number in the high word, the volume's number in the low one.
  ULONGLONG identifier = 0;
  std::string typeName;
  std::string serial;  // endpoint
  std::string bucket;
  DWORD writeStrategy = 0;
  DWORD blockSize = 0;
  ULONGLONG files = 0;  // newest versions in the catalogue
  ULONGLONG bytes = 0;  // their bytes
  bool online = false;  // its bucket is among the media of its endpoint
  // Its endpoint answered the listing of its containers without its bucket: the bucket was
  // deleted in the store, or moved (not said of an endpoint that did not answer).
  bool missing = false;
  // Why its container cannot be reached now: its store did not answer or refused the listing of
  // its containers (ArchiveHostEndpoint::status), could not be set up, or is configured no more;
  // success when it was reached, or answered without it (missing).
  CStatus offline;
  bool synced = false;  // closed by a sync: restores only
  // Its catalogue holds nothing while its container holds blocks of files (a volume recognised
  // without a catalogue copy): kvhost rebuild brings its files back from the container.
  bool awaitsRebuild = false;
  // Another process held its catalogue when this host loaded it: this host reads the catalogue
  // beside that writer and records nothing in it.
  bool writtenElsewhere = false;
};

struct ArchiveHostVolumeOptions {
  std::string typeName;     // registered file-system type, e.g. "Core S3"
  std::string serial;       // endpoint serial; empty: the first endpoint of the type
  DWORD writeStrategy = 0;  // 1 or 2; 0: the file system's setting
  DWORD blockSize = 0;      // bytes; 0: the setting "Default Block Size"
};

// One newest version of a file in a volume's catalogue.
struct ArchiveHostEntry {
  std::string path;  // relative to the folder archived, '/' separated
  ULONGLONG size = 0;
  DWORD version = 0;  // 1 for the first archive of the path, +1 for each later one
  ULONGLONG block = 0;
  DWORD generation = 1;
  // The name the version's objects have in the bucket: the path it was archived or last renamed
  // under (a directory rename moves the catalogue's names, not the files' objects).
  std::string stored;
  ULONGLONG modified = 0;  // FILETIME ticks of the file's last change as archived; 0: not recorded
  // The version's record holds the whole file: one fragment of all its bytes. A version is
  // recorded only once the store holds it, so only a fragment of a file of several (a record
  // another site made) is not.
  bool whole = false;
  // The permission bits (0777) that the file's newest security descriptor gives it
  // (HostPermissions.h); -1: it has none, or one that says nothing of them.
  int mode = -1;
  // That descriptor is one an archive records for the bits, with nothing else in its DACL.
  bool modeOnly = false;
  // Another version of the path has this version's size and a modification time that a file
  // system's precision does not tell from this version's: those do not tell a file that holds
  // this version's bytes from one that holds the other's.
  bool ambiguous = false;
};

// One record of a volume's catalogue, in the words of a catalogue request: an entry that another
// program made for the volume (a change seen in the store, a record mirrored from another site).
// Only the fields of the kind are read. Paths are catalogue paths as the request carries them.
struct ArchiveHostCatalogueRecord {
  enum Kind : DWORD {
    Sync = 1,
    Archive = 3,
    Rename = 13,
    Delete = 14,
    SecurityDescriptor = 16,
    CreateDirectory = 17,
    RenameDirectory = 18,
    DeleteDirectory = 19,
  };
  DWORD kind = Archive;
  // The block the record has at the site that made it (0: not told). A volume of another site
  // (a replica mirrored here) keeps the record under that block, so that its catalogue stays the
  // same block for block; a volume of this host gives the record a block of its own.
  ULONGLONG originBlock = 0;
  BYTE fileSystemFlag = 0, noCatalogueFlag = 0, directoryFlag = 0;
  ULONGLONG bytes = 0;
  DWORD fragment = 0, generation = 0, version = 0;
  ULONGLONG fileSize = 0, fragmentFileSize = 0, fragmentSize = 0, creationTime = 0, modificationTime = 0;
  DWORD kernelInterface = 0;
  DWORD oldGeneration = 0, oldVersion = 0, newGeneration = 0, newVersion = 0;
  DWORD securityInformation = 0;
  std::vector<BYTE> descriptor;
  std::u16string path, newPath;
};

// One record of a catalogue as `kvhost catalogue --records` lists it.
struct ArchiveHostRecordLine {
  ULONGLONG block = 0;
  std::string kind;  // "archive", "rename", "delete", "security", "sync", "mkdir", "mvdir", "rmdir"
  std::string path;
  std::string newPath;  // renames
  // As recorded: the path with its namespace ("0/dir/a.txt"), and the numbers of the kinds that
  // carry them (0 for the others): generation and version of archives, renames (the new ones),
  // deletes and security records; file size and creation time (FILETIME) of archives; the
  // creation time of a made directory.
  std::string recorded;
  DWORD generation = 0, version = 0;
  ULONGLONG size = 0, time = 0;
};

// A volume's catalogue as a mirror of it sees it.
struct ArchiveHostCatalogueState {
  bool any = false;         // it holds a record (of the kinds a mirror carries)
  ULONGLONG first = 0;      // the lowest block of those records
  ULONGLONG last = 0;       // the block of the highest one
  ULONGLONG next = 0;       // one past the blocks of the highest one
  ULONGLONG storeNext = 0;  // the block the volume's file system writes next; 0: not known
  // This host writes the volume (it is of this host's system): its catalogue is made here, not
  // mirrored in from another site.
  bool local = false;
  std::string file;  // the catalogue's file
};

// A committed record of a catalogue: its block and the record type a catalogue request of its
// kind carries (ArchiveHostCatalogueRecord::Kind; 0 for the kinds no request makes).
struct ArchiveHostAppend {
  ULONGLONG block = 0;
  DWORD kind = 0;
};

// What recognition made of one bucket of an endpoint.
struct ArchiveHostRecognition {
  std::string serial;  // endpoint
  std::string bucket;
  bool recognised = false;
  std::string volume;  // the new volume's name, when recognised
  std::string id;      // its volume id text
  bool synced = false;  // finalised: its catalogue is the copy the sync left
  bool awaitsRebuild = false;  // as ArchiveHostVolume::awaitsRebuild
  CStatus status;       // why it was not recognised (success: not a volume of the type)
};

// What a rebuild recorded.
struct ArchiveHostRebuild {
  ULONGLONG operations = 0;  // handed back by the file system
  ULONGLONG archives = 0, directories = 0, securities = 0;
  ULONGLONG files = 0;  // newest versions in the rebuilt catalogue
  double seconds = 0;
};

// How far a rebuild has come: the bucket's objects listed so far and those of them read, and the
// catalogue records written for them.
struct ArchiveHostRebuildProgress {
  ULONGLONG objectsListed = 0, objectsRead = 0, records = 0;
  double seconds = 0;
  bool finished = false;
};
using ArchiveHostRebuildCallback = std::function<void(const ArchiveHostRebuildProgress&)>;

struct ArchiveHostFailure {
  std::string path;  // relative path of the file or folder
  CStatus status;
};

struct ArchiveHostProgress {
  ULONGLONG filesTotal = 0, filesDone = 0, filesFailed = 0;
  ULONGLONG bytesTotal = 0, bytesDone = 0;
  // A run that starts no further file (asked to stop, or its store gone): the files of the
  // totals it did not start, and those that are still in flight.
  ULONGLONG filesNotStarted = 0;
  ULONGLONG filesInFlight = 0;
  double seconds = 0;
  bool finished = false;
};
using ArchiveHostProgressCallback = std::function<void(const ArchiveHostProgress&)>;

// What an archive passed over on purpose: a symbolic link, FIFO, socket or device.
struct ArchiveHostSkip {
  std::string path;  // relative path
  std::string kind;  // "symbolic link", "FIFO", "socket", "device"
};

struct ArchiveHostSummary {
  ULONGLONG files = 0;  // done (not failed)
  ULONGLONG bytes = 0;  // of the files done
  ULONGLONG failed = 0;
  double seconds = 0;
  std::vector<ArchiveHostFailure> failures;
  std::vector<ArchiveHostSkip> skipped;  // archive only
  // What did not keep a file from coming back but is told (restore: bits that could not be set).
  std::vector<ArchiveHostFailure> warnings;
  // Files not sent, as the volume holds them as they are (see Archive), or not fetched, as the
  // folder holds them as they are (see Restore).
  ULONGLONG unchanged = 0;
  bool interrupted = false;  // Interrupt() stopped the run before its last file
  ULONGLONG notStarted = 0;  // the files an interrupted run did not reach: the next run's
};

struct ArchiveHostArchiveOptions {
  // Every file becomes a new version, also one whose newest version in the volume has its size
  // and modification time already.
  bool all = false;
};

struct ArchiveHostRestoreOptions {
  // Every file is fetched anew, also one that the folder holds with its version's size and
  // modification time already.
  bool all = false;
  // Called once, before any file is restored, when the restore runs as root into a folder that
  // another user owns, or below one (restoretarget::CRestoreTarget::OtherOwner): the target's
  // absolute path, that folder and its owner's user id.
  std::function<void(const std::string& target, const std::string& folder, unsigned owner)> intoOthersFolder;
};

// Where the vendor-unique operations of a drive are called (CallUniqueOperations).
struct ArchiveHostUniqueTarget {
  std::string serial;   // the store (endpoint or account), as `kvhost endpoints` shows it
  std::string bucket;   // the container mounted for the calls; empty: a drive with none
  std::string library;  // the drive type whose library answers; empty: the drive's own
};

// One call: the entry at a byte offset of the drive table or of the SCSI table, with the
// arguments that offset takes.
struct ArchiveHostUniqueCall {
  enum Table { Drive, SCSI };
  Table table = Drive;
  std::size_t offset = 0;
  bool nullOut = false;      // every out pointer null
  bool noRemaining = false;  // the capacity entry without the remaining capacity
  std::string label;         // the label of the label-setting entry
  // The medium the medium-deleting entry gets: the container `bucket` of the store `serial`;
  // empty: the one mounted.
  std::string mediumSerial, mediumBucket;
};

// What a call answered: its status and, for the entries that answer values, those values as
// text (block size; capacity and remaining or "-"; a name or label; "changed", "unchanged" or
// "untouched"; the protection method and length; the feature word or "-").
struct ArchiveHostUniqueOutcome {
  CStatus status;
  std::vector<std::string> values;
};

class CArchiveHost {
 public:
  explicit CArchiveHost(ArchiveHostOptions options);
  ~CArchiveHost();
  CArchiveHost(const CArchiveHost&) = delete;
  CArchiveHost& operator=(const CArchiveHost&) = delete;

  // Loads the plug-ins, makes and initialises the endpoints of every changer factory, starts their
  // inventories and loads the volumes of the data folder. The stores are asked all at once, each
  // on a thread of its own, and Start does not wait for them: a call waits for the inventories
  // of the stores it needs only (a volume's call for its volume's store, a listing of endpoints
  // for all), and a store that does not answer within the setting "Store Answer Timeout"
  // (REG_DWORD of HKLM\Software\Korvane\Tessaline, milliseconds, default 10000, 0: no bound)
  // ends its inventory then. An endpoint that cannot be reached does not fail the start: it is
  // listed offline with its status. Fails when the data folder or the plug-in folder cannot be
  // used, or when no plug-in loads.
  CStatus Start();
  // Plug-ins that did not load (path, status); the start goes on without them.
  const std::vector<std::pair<std::string, CStatus>>& GetPlugInFailures() const { return m_pluginFailures; }
  // Plug-ins that loaded but could not set up their stores from the settings (changer factory
  // name, status: e.g. an account key that cannot be unsealed). None of their stores exists in
  // this run, so a store listing is not whole and their volumes cannot be reached.
  const std::vector<std::pair<std::string, CStatus>>& GetStoreSetUpFailures() const { return m_setUpFailures; }
  // Plug-ins (changer factory names) that set their stores up but left a configured one out,
  // each told by an event of error severity (a provider or storage account whose settings are
  // wrong, named with the value): the stores listed are not all there are.
  const std::vector<std::string>& GetStoresLeftOut() const { return m_storesLeftOut; }

  // Every endpoint, or those whose serial is given (ignoring case): only their inventories are
  // waited for.
  CStatus ListEndpoints(std::vector<ArchiveHostEndpoint>& endpoints, const std::string& serial = {});
  // Media of every endpoint, or of the one whose serial is given (ignoring case; NoSuchStore
  // when no endpoint has it). gone, when given, receives the volumes of those endpoints whose
  // bucket the endpoint's listing no longer holds (ArchiveHostVolume::missing).
  CStatus ListMedia(std::vector<ArchiveHostMedium>& media, const std::string& serial = {},
                    std::vector<ArchiveHostVolume>* gone = nullptr);
  CStatus ListVolumes(std::vector<ArchiveHostVolume>& volumes);
  // The same without reading the catalogues (files and bytes stay 0), for callers that ask often.
  CStatus ListVolumeSummaries(std::vector<ArchiveHostVolume>& volumes);
  CStatus GetVolume(const std::string& name, ArchiveHostVolume& volume);

  // A new volume: a new bucket allocated by the type's file system on the endpoint, formatted as
  // the volume's only replica. Names are 1 to 63 characters, no '/' or control characters, and
  // unique among the host's volumes. Nothing is kept of a volume whose format failed.
  CStatus CreateVolume(const std::string& name, const ArchiveHostVolumeOptions& options, ArchiveHostVolume& created);

  // Archives every regular file under folder (recursively) as a new version of its relative
  // path, except a file whose newest version in the volume is whole and has the file's size and
  // modification time: it is counted in summary.unchanged and not sent (unless options.all), so
  // that a run cut short is finished by the next one. A version whose read began less than two
  // seconds after its file's modification time is not taken for the file: a save in the same
  // step of the file system's clock can keep the size and time, so the next run sends it again. Files go several at a time. A file or
  // folder that fails is in summary.failures and the rest go on; the call then fails with the
  // first failure's status. A failed file leaves no record in the catalogue.
  CStatus Archive(const std::string& volume, const std::string& folder, ArchiveHostSummary& summary,
                  const ArchiveHostProgressCallback& progress = {}, const ArchiveHostArchiveOptions& options = {});
  // Restores the newest version of every file of the catalogue at prefix or under it (a path:
  // "d1" is d1 and what is under d1/, not d10; all when empty) into folder, making the folders on
  // the way. Each file gets its bytes, its modification time and the permission bits of its
  // newest security descriptor (without one, rw-r--r--), not its owner: as root exactly those,
  // as another user those less its umask (restoretarget::RestoredMode). A file the folder
  // holds with its version's size and modification time is not fetched again (unless
  // options.all) and counts in summary.unchanged, its bits set when they differ; any other file
  // there is replaced.
  CStatus Restore(const std::string& volume, const std::string& folder, const std::string& prefix,
                  ArchiveHostSummary& summary, const ArchiveHostProgressCallback& progress = {},
                  const ArchiveHostRestoreOptions& options = {});
  // Asks an archive or restore under way (or the next one) to start no further file: the files in
  // flight end as they would, are recorded, and the run ends as a finished one does, its summary
  // counting what it did and summary.interrupted set. Safe from any thread; what was not started
  // is the next run's.
  void Interrupt() { m_interrupted.store(true); }
  // The newest version of every file of the volume, in path order, renames and deletes applied.
  CStatus Catalogue(const std::string& volume, std::vector<ArchiveHostEntry>& entries);
  // Every record of the volume's catalogue in block order, as recorded.
  CStatus CatalogueRecords(const std::string& volume, std::vector<ArchiveHostRecordLine>& records);

  // The name of the volume of a volume identifier; kvhostcode::NoSuchVolume when none has it.
  CStatus FindVolume(ULONGLONG identifier, std::string& name);
  // Appends one record, made elsewhere, to the catalogue of the volume: under new blocks of the
  // volume's own, as many as the catalogue's end counts for the record, one at least (its number
  // at the site that made it would collide with this volume's); on a replica of another site's
  // volume under the block it has there. Committed before the call answers;
  // kvhostcode::NoSuchVolume when no volume has the identifier. The store's objects are not
  // touched: the change happened there already, or happens through whoever sent the record.
  // block receives the record's block.
  CStatus AppendCatalogueRecord(ULONGLONG identifier, const ArchiveHostCatalogueRecord& record, ULONGLONG& block);

  // The volume's catalogue as above; kvhostcode::NoSuchVolume when no volume has the identifier.
  CStatus CatalogueState(ULONGLONG identifier, ArchiveHostCatalogueState& state);
  // The committed records of the volume's catalogue whose block is above `after`, in block order.
  CStatus CatalogueAppends(ULONGLONG identifier, ULONGLONG after, std::vector<ArchiveHostAppend>& appends);
  // The host forgets the volume, as an archive does with a volume that is deleted: its state
  // file, catalogue, unfinished writes and tiers go; its bucket and the objects in it stay in the
  // store, where recognition finds them again.
  CStatus ForgetVolume(const std::string& name);
  // Loads the volumes that another process of this data folder made since the host started
  // (created or recognised there); names receives each one loaded.
  CStatus LoadNewVolumes(std::vector<std::string>& names);
  // A new name for the volume, under the rules of CreateVolume.
  CStatus RenameVolume(const std::string& name, const std::string& newName);
  // Loads the volumes another process of this data folder made meanwhile (LoadNewVolumes), then
  // inventories the endpoint again and recognises the containers it shows that no volume of this
  // host uses (Recognise).
  CStatus Rescan(const std::string& serial, std::vector<ArchiveHostRecognition>& results);
  // The system number of this host (host.id).
  DWORD GetSystemNumber() const;

  // Brings the volume to its closed state: a sync record in the catalogue, the catalogue copied
  // into the endpoint's metadata bucket, the bucket finalised. A synced volume refuses archives
  // and namespace changes; restores go on.
  CStatus Sync(const std::string& volume);
  // Every bucket of the endpoint (all endpoints when serial is empty) that no volume of this
  // host uses is offered to the endpoint type's file system (only the bucket named, when bucket
  // is given); each one it recognises becomes a volume of this host, named after its bucket,
  // with the catalogue copy of a synced volume or else an empty catalogue (see Rebuild). One
  // result per bucket tried. A serial no endpoint has is NoSuchStore, a bucket that no endpoint
  // asked lists is NoSuchContainer: a name that matches nothing is never an empty success.
  CStatus Recognise(const std::string& serial, std::vector<ArchiveHostRecognition>& results,
                    const std::string& bucket = {});
  // Rebuilds the volume's catalogue from the objects of its bucket. The old catalogue is kept
  // aside until the new one is complete, and comes back when the rebuild fails. progress hears of
  // each object read, and once more at the end.
  CStatus Rebuild(const std::string& volume, ArchiveHostRebuild& counts,
                  const ArchiveHostRebuildCallback& progress = {});

  // Namespace changes: the catalogue records them and the bucket's objects follow. Paths are
  // relative, '/' separated, as Catalogue shows them; a file path must name a file of the
  // catalogue (its newest version), a directory path a directory that holds files or was made.
  CStatus Rename(const std::string& volume, const std::string& path, const std::string& newPath);
  CStatus Delete(const std::string& volume, const std::string& path);
  CStatus CreateDirectory(const std::string& volume, const std::string& path);
  CStatus DeleteDirectory(const std::string& volume, const std::string& path);
  CStatus RenameDirectory(const std::string& volume, const std::string& path, const std::string& newPath);
  // The parts of the descriptor that the SDDL text holds (owner, group, DACL, SACL).
  CStatus SetSecurity(const std::string& volume, const std::string& path, const std::string& sddl, bool directory);
  // The storage tier of the object that holds the file's newest version.
  CStatus GetStorageTier(const std::string& volume, const std::string& path, std::string& tier);
  CStatus SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier);
  // The same with the priority of bringing the object back from an offline tier ("standard" or
  // "high"), for a store that takes one with the tier change (blob tiers); empty: none.
  CStatus SetStorageTier(const std::string& volume, const std::string& path, const std::string& tier,
                         const std::string& priority);

  // Mounts the target's container in a free drive of its store (or takes a drive with none),
  // loads the vendor-unique operation library of the drive's type, lib<type>.so from the plug-in
  // folder, and makes the calls in order, one outcome each; then lets the container go. Fails
  // only when the calls cannot be made at all (no such store or container, no free drive, no
  // library); a call that fails is in its outcome.
  CStatus CallUniqueOperations(const ArchiveHostUniqueTarget& target, const std::vector<ArchiveHostUniqueCall>& calls,
                               std::vector<ArchiveHostUniqueOutcome>& outcomes);

  // The arguments of the calls above that are refused for what they are, whatever the volumes and
  // the stores hold (kvhostcode::InvalidParameter, with what and why): the calls refuse them
  // first, and a command line asks before it starts a host, so that it refuses them as it
  // refuses a line it cannot parse. Each answers success for an argument that is fine.
  static CStatus CheckVolumeArguments(const std::string& name, const ArchiveHostVolumeOptions& options);
  // A restore's prefix as the volume's paths name it: "./d1", "/d1" and "d1/" are "d1", "" all.
  static CStatus RestorePrefix(const std::string& path, std::string& prefix);
  // A path that a file or directory is made or renamed to: from the volume's root, plain elements.
  static CStatus CheckNewPath(const std::string& path);
  // A directory's move (mvdir): newPath a new path, not inside the directory itself.
  static CStatus CheckDirectoryMove(const std::string& volume, const std::string& path, const std::string& newPath);
  // SDDL that holds a part to set and converts to a descriptor.
  static CStatus CheckSecurity(const std::string& sddl);
  // A tier the store is asked for, and the priority of its way back (empty: none).
  static CStatus CheckStorageTier(const std::string& tier, const std::string& priority);

  // What a person is told of a volume whose container the store answered without: which
  // container, which store, and what to do (kvhost forget, kvhost recognise).
  static std::string ContainerGoneText(const std::string& volume, const std::string& typeName,
                                       const std::string& bucket, const std::string& serial);

  // For tests and tools that reach further.
  CSystem* GetSystem() const { return m_system.get(); }
  const std::string& GetDataDirectory() const { return m_options.dataDirectory; }

 private:
  struct Endpoint;
  struct Volume;

  CStatus LoadSystemId(DWORD& id);
  CStatus LoadPlugIns();
  CStatus MakeEndpoints();
  // The state files of the data folder's volumes, in name order.
  CStatus VolumeStateFiles(std::vector<std::string>& paths);
  CStatus LoadVolumes();
  CStatus LoadVolume(const std::string& path);
  CStatus SaveVolume(Volume& volume);
  Volume* FindVolume(const std::string& name);
  // s, or when s is the failure of a read that met a damaged page of the volume's catalogue (an
  // open checks the commit records and the map, any other page its first read), the refusal
  // that an open of that file gives: the file, what is wrong and where, and the rebuild. The
  // volume answers so from then on, as one refused at its open does.
  CStatus CatalogueDamaged(const std::string& volume, CStatus s);
  // The same for an archive's or a restore's outcome and for each file's failure in its summary.
  CStatus CatalogueDamaged(const std::string& volume, CStatus s, ArchiveHostSummary& summary);
  // The endpoints the start made; each one answered has its first inventory behind it.
  Endpoint* FindEndpoint(const std::string& typeName, const std::string& serial);
  Endpoint* EndpointOf(CChanger* changer);
  // Starts the inventory of every endpoint that initialised, each on a thread of its own, under
  // the bound on a store's first answer that every inventory of the system then runs with (and
  // with refusalEnds, a refused connection ends it at once).
  void StartInventories(DWORD answerTimeoutMs, bool refusalEnds);
  // Waits until the start's inventory of the endpoint has ended (the bound ends a store that does
  // not answer).
  void AwaitInventory(Endpoint& endpoint);
  // Why the endpoint is offline once its first inventory has ended (its set-up's failure, its
  // last inventory's, or a request that lost contact since); success when it is online.
  CStatus WhyOffline(Endpoint& endpoint);
  CMedium* FindBucket(Endpoint& endpoint, const std::string& bucket);
  // The name of a container that a store of the type listed and that is named after the volume
  // id (a forgotten volume's, say); empty when none is.
  std::string ContainerNamedAfter(const std::string& typeName, const CVolumeID& id);
  // Finds the volume's bucket among the media of its endpoint; without wait only when that
  // endpoint's first inventory has ended already (the start does not wait for stores).
  void Resolve(Volume& volume, bool wait = true);
  CStatus Mount(Volume& volume);
  // The volume's endpoint answered its inventory without the volume's bucket.
  bool ContainerGone(Volume& volume);
  // Before an archive or restore: kvhostcode::NoSuchContainer (ContainerGoneText) when the
  // bucket is gone from a store that answered, found by the inventory or by asking the store
  // once whether the bucket is there (mounting it for the run). A store that does not answer is
  // left to the run.
  CStatus CheckContainer(Volume& volume);
  CStatus Dismount(Volume& volume);
  CStatus WaitForUploads(Volume& volume);
  std::string PendingFolder(Volume& volume);
  CStatus PlaceNextBlock(Volume& volume, const std::vector<PendingWrite>& pending);
  // What a catalogue says besides its files and directories.
  struct CatalogueExtras {
    // The bits (0777) of each folder whose newest directory descriptor gives them, by the path
    // the catalogue shows (directory renames followed).
    std::map<std::string, int> folderModes;
    // Object names whose objects a directory rename shows under another path (stored -> shown),
    // also of versions a later one of the shown path supersedes: a new file of that name would
    // write over them.
    std::map<std::string, std::string> movedAway;
  };
  CStatus ReadCatalogue(Volume& volume, std::vector<ArchiveHostEntry>& entries,
                        std::vector<std::string>* directories = nullptr, CatalogueExtras* extras = nullptr);
  CStatus Writable(Volume& volume);
  // Records a directory made at path in the catalogue (not committed), and its object in the
  // bucket; the volume is mounted.
  CStatus AppendDirectory(Volume& volume, const std::string& path);
  // The two halves of that and of a descriptor: the catalogue's record (under the block given
  // back; a file version's, whose objects took the descriptor with their content, or a
  // directory's) and the directory's object, made or marked: see HostChanges.cpp.
  CStatus AppendDirectoryRecord(Volume& volume, const std::string& path, ULONGLONG& block);
  CStatus AppendSecurityRecord(Volume& volume, bool directory, const std::string& path, DWORD generation,
                               DWORD version, const std::vector<BYTE>& descriptor, DWORD information,
                               ULONGLONG& block);
  CStatus SendDirectory(Volume& volume, const std::string& path, ULONGLONG block, const std::vector<BYTE>& descriptor,
                        DWORD information);
  // The walked folders' records after an archive's files: see HostArchive.cpp.
  void ArchiveFolders(Volume& volume, const std::vector<std::string>& folders,
                      const std::vector<struct stat>& folderStats, const std::vector<std::string>& emptyFolders,
                      const std::map<std::string, int>& folderModes, std::mutex& catalogueLock,
                      ArchiveHostSummary& summary);
  // Sets the descriptor of a file's version or of a directory through the file system, on a
  // mounted volume: see HostChanges.cpp.
  CStatus RunSecurity(Volume& volume, bool directory, const std::string& name, DWORD generation, DWORD version,
                      const std::vector<BYTE>& descriptor, DWORD information, ULONGLONG block);
  CStatus Change(const std::string& volume, const std::function<CStatus(Volume*)>& change);
  CStatus FindFile(Volume& volume, const std::string& path, ArchiveHostEntry& entry);
  CStatus RunNamespace(Volume& volume, DWORD kind, const std::string& path, const std::string& target,
                       const ArchiveHostEntry* file, const std::vector<BYTE>* descriptor, DWORD information,
                       const std::string& sddl);
  CStatus FileProperty(Volume& volume, const std::string& path, bool set, std::string& tier);
  CStatus DismountOthers(CChanger* changer, CDrive* keep);
  CStatus RecogniseBucket(Endpoint& endpoint, CMedium* medium, ArchiveHostRecognition& result);
  bool IsLocal(Volume& volume) const;
  CStatus ReadCatalogueState(Volume& volume, ArchiveHostCatalogueState& state);
  ULONGLONG RecordBlocks(Volume& volume, CFileListFile& record);
  CStatus PlaceAfterCatalogue(Volume& volume);
  void Describe(Volume& volume, ArchiveHostVolume& out, bool counts = true);
  bool AwaitsRebuild(Volume& volume);
  unsigned Parallelism(Volume& volume);

  ArchiveHostOptions m_options;
  std::unique_ptr<CSystem> m_system;
  bool m_started = false;
  std::atomic<bool> m_interrupted{false};
  std::vector<std::pair<std::string, CStatus>> m_pluginFailures;
  std::vector<std::pair<std::string, CStatus>> m_setUpFailures;
  std::vector<std::string> m_storesLeftOut;
  std::vector<std::unique_ptr<CChangerFactory>> m_factories;
  std::vector<std::unique_ptr<Endpoint>> m_endpoints;
  std::vector<std::unique_ptr<Volume>> m_volumes;
  std::vector<std::unique_ptr<CKernelInterface>> m_kernels;
  // Resources operations were scheduled on; they go after the system and its scheduler.
  std::vector<std::unique_ptr<CResource>> m_resources;
};
