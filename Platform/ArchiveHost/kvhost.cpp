// kvhost: the archive host on the command line. Archives folders into volumes kept in cloud
// containers (S3 buckets, Azure blob containers), restores them, lists what the host knows,
// changes the names, security and tiers of archived files, and closes volumes so that another
// host can find them.
//
// Exit codes: 0 success, 1 failure (a file failed, a store did not answer, ...), 2 usage (the
// line, or an argument refused for what it is), 130 (143) an archive or restore that SIGINT
// (SIGTERM) stopped after its files in flight.
// Errors go to stderr, results and the summary to stdout, progress to stderr.
#include <limits.h>
#include <sys/stat.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveHost.h"
#include "HostComServer.h"
#include "HostFiles.h"
#include "HostSecrets.h"
#include "KVService/EventLog.h"
#include "KVService/RegistrySecret.h"
#include "KVService/UniqueOps.h"
#include "LibService/KVServiceInterface.h"
#include "Win/Coding.h"
#include "Win/LastError.h"
#include "Win/MessageCatalogue.h"
#include "Win/Registry.h"
#include "Win/ServiceControl.h"
#include "HostService.h"
#include "Http/Http.h"
#include "Http/NoAnswer.h"
#include "ShareShell.h"
#include "TraceCommand.h"
#include "Win/Crypto.h"
#include "Win/ProgramVersion.h"

namespace {

const char* const kUsage =
    "Usage: kvhost [global options] <command> [command options] [arguments]\n"
    "\n"
    "Archives folders into volumes kept in cloud containers and restores them. A store is an S3\n"
    "endpoint or an Azure storage account; its containers are buckets or blob containers.\n"
    "\n"
    "Global options (before the command or among its own options):\n"
    "  --data DIR        host state: volumes and catalogues\n"
    "                    (default $KORVANE_HOST_DATA, else /var/lib/korvane/host)\n"
    "  --plugins DIR     folder whose lib*.so plug-ins are loaded\n"
    "                    (default $KORVANE_PLUGINS, else <kvhost folder>/../plugins)\n"
    "  --progress MODE   auto, bar, lines or none (auto: a bar on a terminal, lines otherwise)\n"
    "  --system-id ID    the host's system id (eight hex digits) for a data folder that has none:\n"
    "                    a host rebuilt after losing its data folder finds its synced volumes'\n"
    "                    catalogue copies under it (default $KORVANE_HOST_ID, else a new one)\n"
    "  -q, --quiet       no progress, no notes and no skipped files named (the summary counts\n"
    "                    them); errors and the summary only\n"
    "  -h, --help        this help\n"
    "  --version         the version\n"
    "\n"
    "Commands:\n"
    "  endpoints         list the stores (endpoints, accounts): type, serial, state, media count\n"
    "  media             list the containers of the stores\n"
    "  volumes           list the volumes of this host\n"
    "  create-volume     allocate and format a container as a new volume\n"
    "  archive           archive every file of a folder into a volume\n"
    "  restore           restore a volume's files into a folder\n"
    "  catalogue         list the files archived in a volume\n"
    "  records           list a volume's catalogue records with their numbers, and fragment tiers\n"
    "  sync              close a volume: its catalogue copied into the store, its container final\n"
    "  recognise         make volumes of the stores' containers that this host does not know\n"
    "  rebuild           rebuild a volume's catalogue from the objects of its container\n"
    "  forget            forget a volume: its catalogue goes, its container stays in the store\n"
    "  rename            rename a file of a volume\n"
    "  delete            delete a file of a volume\n"
    "  mkdir             make a directory in a volume\n"
    "  rmdir             delete an empty directory of a volume\n"
    "  mvdir             rename a directory of a volume\n"
    "  security          set the security of a file or directory of a volume (SDDL)\n"
    "  property          show or set the storage tier of a file's object (or blob)\n"
    "  serve             answer the services' catalogue requests until stopped\n"
    "  install-service   write and enable the systemd unit of kvhost serve (KVService.service)\n"
    "  remove-service    stop kvhost serve and delete its unit\n"
    "  share             join the file set hosts share through the document store: commands on\n"
    "                    standard input (put, get, write, cat, rm, ls, lock, unlock, quit)\n"
    "  secret            keep a secret for the services (value on standard input)\n"
    "  unique            call the vendor-unique operations of a store's drive\n"
    "  trace             print the services' trace files (.KVT) as text lines with their times\n"
    "  help COMMAND      help on a command\n"
    "\n"
    "Exit status: 0 success; 1 a failure of the work (a file that failed, a store that did not\n"
    "answer, a volume, file or store that is not there); 2 a command line or argument refused:\n"
    "an unknown command or option, an argument missing or too many, or one kvhost does not take\n"
    "whatever the volumes hold (a volume name, path, prefix, number, SDDL, tier or secret of the\n"
    "wrong form, a --type no plug-in offers); 130 an archive or restore stopped by Ctrl-C (143\n"
    "by SIGTERM) once its files in flight ended, with the summary of what it did.\n"
    "\n"
    "The registry ($KORVANE_REGISTRY) must exist: kvreg makes it. A data folder without a host\n"
    "(host.id) is made only by create-volume, recognise, serve and share, which say so; the\n"
    "commands that read or change volumes refuse it, and endpoints, media and unique make nothing\n"
    "there.\n";

enum class ProgressMode { Bar, Lines, None };

// The global options, given before the command or among its own.
struct Globals {
  std::string data;
  std::string plugins;
  std::string systemId;
  std::string progressName = "auto";  // as given; SetProgress makes progress of it
  ProgressMode progress = ProgressMode::Bar;
  bool quiet = false;
};

// The arguments of a command: options by name, then the positional arguments.
struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool help = false;
  bool quiet = false;  // -q: no notes
  // The value of an option, "" when it was not given.
  std::string Value(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// What a command needs of the data folder.
enum class HostUse {
  None,     // no host, no store, no registry: the command does its own work
  Stores,   // the stores alone: a folder without a host is left as it is
  Volumes,  // the host's volumes: a folder without a host is refused
  Makes,    // makes a host where there is none, and says so
};

// The signals a command takes on a thread of its own, blocked before the host starts any thread
// so that every thread inherits the mask.
enum class Signals {
  Default,    // as the system has them
  Stop,       // SIGTERM, SIGINT and SIGHUP: a serving host waits for them
  Interrupt,  // SIGINT and SIGTERM: an interruption that lets the files in flight end
};

struct Command;

// One run of a command: what its line said and, once started, the host it works on.
struct CommandRun {
  const Command& c;
  Parsed& p;
  const Globals& g;
  sigset_t signals{};                                   // those Signals blocked
  CArchiveHost* host = nullptr;                         // none for HostUse::None
  ArchiveHostVolumeOptions volumeOptions = {};          // create-volume
  std::vector<ArchiveHostUniqueCall> uniqueCalls = {};  // unique
  // A host made for this command: its note, for a command that others see the host by while it
  // runs (share), which gives it then and keeps the host. Empty when the host was there.
  std::function<void()> tellMadeHost = {};
};

// A command: its name, its help, what its line takes and who runs it. Parsing, the checks
// before any store is reached and the dispatch all read it.
struct Command {
  const char* name;
  const char* usage;
  // One word per operand ("VOLUME FOLDER"); a last word ending in "..." takes one or more.
  const char* operands = "";
  std::vector<std::string> withValue = {};  // options that take a value
  std::vector<std::string> flags = {};      // options that take none (present: "1")
  HostUse use = HostUse::Volumes;
  Signals signals = Signals::Default;
  // Runs in the background as a service: its standard error is a journal, which takes the event
  // frames, unless it is a terminal.
  bool service = false;
  // Said (unless -q) when the data folder holds no host yet, for a command that runs on a host of
  // its own then (HostUse::Stores).
  const char* withoutHost = nullptr;
  // Checks the line further before any store is reached (usage errors); may be null.
  void (*check)(CommandRun&) = nullptr;
  int (*run)(CommandRun&) = nullptr;
  // For RunFileChange: the host's call that changes a file or directory of a volume.
  CStatus (*change)(CArchiveHost&, const Parsed&) = nullptr;
  // Lists or makes: a store that refuses the connection is told at once, not asked again with
  // waits as a long run asks a store that restarts (ArchiveHostOptions::refusalEnds).
  bool refusalEnds = false;
};

// An argument the host refuses for what it is (a volume name, a path, a block size): a usage
// error, told in the words of the host's failure, before any store is reached.
void Refuse(const Command& c, const std::string& what, const CStatus& s);
std::string ChangeName(const CommandRun& run);
void CheckCreateVolume(CommandRun& run);
void CheckRestore(CommandRun& run);
void CheckProperty(CommandRun& run);
void CheckUnique(CommandRun& run);
int RunEndpoints(CommandRun& run);
int RunMedia(CommandRun& run);
int RunVolumes(CommandRun& run);
int RunCreateVolume(CommandRun& run);
int RunArchive(CommandRun& run);
int RunRestore(CommandRun& run);
int RunCatalogue(CommandRun& run);
int RunRecords(CommandRun& run);
int RunSync(CommandRun& run);
int RunRecognise(CommandRun& run);
int RunForget(CommandRun& run);
int RunRebuild(CommandRun& run);
int RunFileChange(CommandRun& run);
int RunProperty(CommandRun& run);
int RunServe(CommandRun& run);
int RunInstallService(CommandRun& run);
int RunRemoveService(CommandRun& run);
int RunShare(CommandRun& run);
int RunTrace(CommandRun& run);
int RunSecret(CommandRun& run);
int RunUnique(CommandRun& run);

const Command kCommands[] = {
    {.name = "endpoints",
     .usage = "Usage: kvhost endpoints\n"
     "\n"
     "One line per store (S3 endpoint or Azure storage account), tab separated: type name, serial\n"
     "(an account's serial is its name), state (online or offline), number of media (containers).\n"
     "An offline store's failure follows on stderr. A store a plug-in left out (its settings are\n"
     "wrong, named on stderr) makes the exit status 1.\n",
     .use = HostUse::Stores,
     .run = RunEndpoints,
     .refusalEnds = true},
    {.name = "media",
     .usage = "Usage: kvhost media [--endpoint SERIAL]\n"
     "\n"
     "One line per medium, tab separated: store serial, container name, volume name (\"-\" when the\n"
     "container holds no volume of this host).\n"
     "\n"
     "  --endpoint SERIAL  only the media of this store (--account is the same)\n"
     "\n"
     "A serial no store has, a store that did not answer, and a plug-in that could not set its\n"
     "stores up (or a store it left out) are told on stderr and make the exit status 1. A volume\n"
     "whose container its store no longer holds is told on stderr too.\n",
     .withValue = {"--endpoint", "--account"},
     .use = HostUse::Stores,
     .withoutHost = "so no container shows a volume",
     .run = RunMedia,
     .refusalEnds = true},
    {.name = "volumes",
     .usage = "Usage: kvhost volumes\n"
     "\n"
     "One line per volume, tab separated: name, type, store serial, container, write strategy, block\n"
     "size, files, bytes, state (open, synced, missing: its store answered without its\n"
     "container, kvhost forget drops the volume; or offline: its store could not be asked, why\n"
     "follows on stderr and the exit status is 1).\n",
     .run = RunVolumes,
     .refusalEnds = true},
    {.name = "create-volume",
     .usage = "Usage: kvhost create-volume NAME --type TYPE [--endpoint SERIAL] [--write-strategy 1|2]\n"
     "                            [--block-size BYTES]\n"
     "\n"
     "Allocates a new container through the file system of TYPE and formats it as volume NAME\n"
     "(1 to 63 characters, not . or .., no '/', '\\' or control characters).\n"
     "Prints the volume name and the container name.\n"
     "\n"
     "  --type TYPE            file-system type, e.g. \"Core S3\" or \"Azure\" (see kvhost endpoints)\n"
     "  --endpoint SERIAL      the store: an endpoint's serial or an account's name (--account is\n"
     "                         the same; default: the first store of the type)\n"
     "  --write-strategy 1|2   1: one object per file version; 2: one object per file\n"
     "  --block-size BYTES     block size (5242880 at least; default: the setting)\n",
     .operands = "NAME",
     .withValue = {"--type", "--endpoint", "--account", "--write-strategy", "--block-size"},
     .use = HostUse::Makes,
     .check = CheckCreateVolume,
     .run = RunCreateVolume,
     .refusalEnds = true},
    {.name = "archive",
     .usage = "Usage: kvhost archive VOLUME FOLDER [--all]\n"
     "\n"
     "Archives every regular file under FOLDER (recursively) into VOLUME as a new version of its\n"
     "path relative to FOLDER. A file that VOLUME holds as it is (its newest version there was\n"
     "stored whole, with the file's size and modification time) is not sent again: the summary\n"
     "counts it as unchanged. A file modified less than two seconds before its read began is\n"
     "sent again by the next archive, as a save in that time can keep its size and time. A file\n"
     "that fails is reported and the others go on. Ctrl-C starts no further file: those in\n"
     "flight end, the summary follows, and the exit status is 130; the next archive does the\n"
     "rest.\n"
     "\n"
     "  --all   every file as a new version, unchanged ones too\n",
     .operands = "VOLUME FOLDER",
     .flags = {"--all"},
     .signals = Signals::Interrupt,
     .run = RunArchive},
    {.name = "restore",
     .usage = "Usage: kvhost restore VOLUME FOLDER [--prefix PATH] [--all]\n"
     "\n"
     "Restores the newest version of every file of VOLUME into FOLDER, making the folders on the\n"
     "way. A file gets its bytes, its modification time and its permission bits as archived, not\n"
     "its owner (nor its set-user-ID and set-group-ID bits); a folder gets its bits, its sticky\n"
     "and set-group-ID bits too. Run as root, a restore gives exactly the bits archived; run as\n"
     "another user, those bits less its umask. A file archived without bits gets rw-r--r-- (a\n"
     "folder rwxr-xr-x) under the same rule: as root, whatever the umask. A file FOLDER holds\n"
     "with its version's size and modification time is not fetched again: the summary counts it\n"
     "as unchanged (its bits are set when the volume records others). Other files already there\n"
     "are replaced. Ctrl-C starts no further file: those in flight end, the summary follows, and\n"
     "the exit status is 130; the next restore does the rest.\n"
     "\n"
     "  --prefix PATH   only PATH and what lies under it (d1 is d1 and d1/..., not d10)\n"
     "  --all           every file fetched anew, unchanged ones too\n",
     .operands = "VOLUME FOLDER",
     .withValue = {"--prefix"},
     .flags = {"--all"},
     .signals = Signals::Interrupt,
     .check = CheckRestore,
     .run = RunRestore},
    {.name = "catalogue",
     .usage = "Usage: kvhost catalogue VOLUME [--records]\n"
     "\n"
     "One line per archived file (its newest version, renames and deletes applied), tab\n"
     "separated: path, size, version, block.\n"
     "\n"
     "  --records   every record of the catalogue instead, in block order, tab separated: block,\n"
     "              kind (archive, rename, delete, security, sync, mkdir, mvdir, rmdir), path\n"
     "              and, for renames, the new path\n",
     .operands = "VOLUME",
     .flags = {"--records"},
     .run = RunCatalogue},
    {.name = "records",
     .usage = "Usage: kvhost records VOLUME\n"
     "\n"
     "Every record of VOLUME's catalogue in block order, tab separated: block, kind (as catalogue\n"
     "--records names it), the path as recorded (with its namespace: 0/dir/a.txt), generation,\n"
     "version, file size, creation time (FILETIME) and, for renames, the new path; 0 where the\n"
     "kind has no such number. Then one line per fragment whose tier a service set: \"tier\",\n"
     "path, fragment, generation, version, tier.\n",
     .operands = "VOLUME",
     .run = RunRecords},
    {.name = "sync",
     .usage = "Usage: kvhost sync VOLUME [--yes]\n"
     "\n"
     "Closes VOLUME: a sync record goes into its catalogue, the catalogue is copied into the\n"
     "store's metadata container and the volume's container is marked final. Afterwards the volume\n"
     "takes no more archives or changes, for good; restores go on, and a host that lost its data\n"
     "folder finds the volume with its catalogue (kvhost recognise). Prints the volume name and\n"
     "\"synced\". On a terminal it asks first (answered n or nothing: nothing changes, exit 1);\n"
     "from a script, whose input is no terminal, it does not ask.\n"
     "\n"
     "  --yes   no question asked\n",
     .operands = "VOLUME",
     .flags = {"--yes"},
     .run = RunSync},
    {.name = "recognise",
     .usage = "Usage: kvhost recognise [--endpoint SERIAL] [--bucket NAME]\n"
     "\n"
     "Offers every container of the stores that no volume of this host uses to the file system of\n"
     "the store's type. A recognised container becomes a volume named after it: a synced one with\n"
     "the catalogue copy its sync left, any other with an empty catalogue (see kvhost rebuild).\n"
     "One line per container, tab separated: container, outcome (recognised, synced, not\n"
     "recognised or failed), volume name and volume id (\"-\" when none). A container that failed\n"
     "is reported on stderr and makes the exit status 1; the others go on.\n"
     "\n"
     "  --endpoint SERIAL  only the containers of this store (--account is the same)\n"
     "  --bucket NAME      only this container (--container is the same)\n"
     "\n"
     "A serial or container that matches nothing is an error that names it (exit status 1).\n",
     .withValue = {"--endpoint", "--account", "--bucket", "--container"},
     .use = HostUse::Makes,
     .run = RunRecognise},
    {.name = "rebuild",
     .usage = "Usage: kvhost rebuild VOLUME\n"
     "\n"
     "Rebuilds the catalogue of VOLUME from the objects of its container: archived files, directories\n"
     "and security. The old catalogue is kept until the new one is complete and comes back when\n"
     "the rebuild fails. Shows its progress as archive does (the objects read of those listed so\n"
     "far, the records written), then prints the counts: operations, files, directories, security\n"
     "changes, files in the catalogue, seconds.\n",
     .operands = "VOLUME",
     .run = RunRebuild},
    {.name = "forget",
     .usage = "Usage: kvhost forget VOLUME\n"
     "\n"
     "The host forgets VOLUME, as an archive does with a volume that is deleted: its catalogue and\n"
     "what the data folder keeps of it go; its container and the objects in it stay in the store,\n"
     "where kvhost recognise finds them again. While kvhost serve writes the volume, serve forgets\n"
     "it and tells the services that it went.\n",
     .operands = "VOLUME",
     .run = RunForget},
    {.name = "rename",
     .usage = "Usage: kvhost rename VOLUME PATH NEWPATH\n"
     "\n"
     "Renames the file PATH of VOLUME (as kvhost catalogue shows it) to NEWPATH; its objects\n"
     "follow. NEWPATH must not name a file already.\n",
     .operands = "VOLUME PATH NEWPATH",
     .check = [](CommandRun& r) { Refuse(r.c, ChangeName(r), CArchiveHost::CheckNewPath(r.p.positional[2])); },
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.Rename(p.positional[0], p.positional[1], p.positional[2]);
     }},
    {.name = "delete",
     .usage = "Usage: kvhost delete VOLUME PATH\n"
     "\n"
     "Deletes the file PATH of VOLUME; its objects go from the container.\n",
     .operands = "VOLUME PATH",
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.Delete(p.positional[0], p.positional[1]);
     }},
    {.name = "mkdir",
     .usage = "Usage: kvhost mkdir VOLUME PATH\n"
     "\n"
     "Makes the directory PATH in VOLUME's catalogue. The container keeps no object for it until its\n"
     "security is set (kvhost security --directory).\n",
     .operands = "VOLUME PATH",
     .check = [](CommandRun& r) { Refuse(r.c, ChangeName(r), CArchiveHost::CheckNewPath(r.p.positional[1])); },
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.CreateDirectory(p.positional[0], p.positional[1]);
     }},
    {.name = "rmdir",
     .usage = "Usage: kvhost rmdir VOLUME PATH\n"
     "\n"
     "Deletes the directory PATH of VOLUME; it must hold no file or directory.\n",
     .operands = "VOLUME PATH",
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.DeleteDirectory(p.positional[0], p.positional[1]);
     }},
    {.name = "mvdir",
     .usage = "Usage: kvhost mvdir VOLUME PATH NEWPATH\n"
     "\n"
     "Renames the directory PATH of VOLUME, and every file under it, to NEWPATH.\n",
     .operands = "VOLUME PATH NEWPATH",
     .check = [](CommandRun& r) {
       const std::vector<std::string>& a = r.p.positional;
       Refuse(r.c, ChangeName(r), CArchiveHost::CheckDirectoryMove(a[0], a[1], a[2]));
     },
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.RenameDirectory(p.positional[0], p.positional[1], p.positional[2]);
     }},
    {.name = "security",
     .usage = "Usage: kvhost security VOLUME PATH SDDL [--directory]\n"
     "\n"
     "Sets the parts of a security descriptor that SDDL holds (O: owner, G: group, D: DACL,\n"
     "S: SACL) on the file PATH of VOLUME, or with --directory on the directory PATH; the\n"
     "objects carry them as metadata, e.g. \"O:BAG:SYD:(A;;FA;;;BA)\".\n"
     "\n"
     "  --directory   PATH is a directory\n",
     .operands = "VOLUME PATH SDDL",
     .flags = {"--directory"},
     .check = [](CommandRun& r) { Refuse(r.c, ChangeName(r), CArchiveHost::CheckSecurity(r.p.positional[2])); },
     .run = RunFileChange,
     .change = [](CArchiveHost& h, const Parsed& p) {
       return h.SetSecurity(p.positional[0], p.positional[1], p.positional[2], p.options.count("--directory") != 0);
     }},
    {.name = "property",
     .usage = "Usage: kvhost property VOLUME PATH [--set TIER [--priority standard|high]]\n"
     "\n"
     "Prints the storage tier of the object that holds the newest version of the file PATH of\n"
     "VOLUME, or with --set changes it. The tiers are the store's: e.g. STANDARD_IA on S3; hot,\n"
     "cool or archive for a blob, whose tier reads \"rehydrating to hot\" (or cool) while it comes\n"
     "back from archive.\n"
     "\n"
     "  --set TIER                 the new storage tier\n"
     "  --priority standard|high   how soon a blob comes back from the archive tier (with --set)\n",
     .operands = "VOLUME PATH",
     .withValue = {"--set", "--priority"},
     .check = CheckProperty,
     .run = RunProperty},
    {.name = "serve",
     .usage = "Usage: kvhost serve\n"
     "\n"
     "Serves the archive-service socket Korvane.KVService in $KORVANE_RUN_DIR (default\n"
     "/run/korvane) until SIGTERM or SIGINT: the services' catalogue requests are added to the\n"
     "catalogues of the volumes they name, and their subscribers are told. Catalogue requests are\n"
     "taken from administrators only: root and the members of the group $KORVANE_ADMIN_GROUP\n"
     "names (a name or a gid); any local user may subscribe. Under systemd (kvhost\n"
     "install-service) it reports itself ready once the socket listens. SIGHUP changes nothing:\n"
     "settings and plug-ins are read at the start, so a restart applies new ones.\n",
     .use = HostUse::Makes,
     .signals = Signals::Stop,
     .service = true,
     .run = RunServe},
    {.name = "install-service",
     .usage = "Usage: kvhost [--data DIR] [--plugins DIR] [--system-id ID] install-service\n"
     "\n"
     "Writes the systemd unit KVService.service that runs kvhost serve into $KORVANE_UNIT_DIR\n"
     "(default /etc/systemd/system) and enables it (started at boot). The unit runs kvhost serve\n"
     "with the data and plug-in folders given here (made absolute) and the KORVANE_* environment of\n"
     "this shell, is restarted when it fails, and may write only the data folder, the registry's\n"
     "folder, the key store, the document store and the socket folder. The services' units\n"
     "(BlobTide -install, ...) need it. Prints where the unit is and the command that starts it;\n"
     "when systemd runs and reads that folder, it is told to read its units again.\n",
     .use = HostUse::None,
     .run = RunInstallService},
    {.name = "remove-service",
     .usage = "Usage: kvhost remove-service\n"
     "\n"
     "Stops kvhost serve when it runs (SIGTERM to the process that serves Korvane.KVService) and\n"
     "deletes the unit KVService.service and its link.\n",
     .use = HostUse::None,
     .run = RunRemoveService},
    {.name = "share", .usage = kShareUsage,
     .use = HostUse::Makes,
     .run = RunShare},
    {.name = "trace", .usage = kTraceUsage,
     .operands = "FILE...",
     .withValue = {"--messages"},
     .use = HostUse::None,
     .run = RunTrace},
    {.name = "secret",
     .usage = "Usage: kvhost secret set NAME\n"
     "       kvhost secret delete NAME\n"
     "\n"
     "Keeps a secret for the services, which ask kvhost serve for it by NAME (a service that\n"
     "holds a protected marker in place of a value asks for \"<display name>\\<key>\\<value>\",\n"
     "e.g. \"Korvane PailTide\\Bucket\\SecretKey\"). The value is read from standard input (one\n"
     "line; without echo on a terminal), never from the command line, and kept encrypted under the\n"
     "machine key. Only administrators' services are answered.\n",
     .operands = "set|delete NAME",
     .use = HostUse::None,
     .run = RunSecret},
    {.name = "unique",
     .usage = "Usage: kvhost unique --endpoint SERIAL [--bucket NAME] [--library TYPE] CALL...\n"
     "\n"
     "Mounts the container NAME of the store SERIAL in a free drive (without --bucket the drive\n"
     "stays empty), loads the vendor-unique operation library of the drive's type (lib<TYPE>.so\n"
     "of the plug-in folder; --library names another type's) and calls its entries in order.\n"
     "One line per call, tab separated: the call, \"ok\" or the status with its inserts, and what\n"
     "the entry answered. Control characters and backslashes in texts are shown escaped (\\n,\n"
     "\\\\, \\xHH). The exit status is 1 when a call failed.\n"
     "\n"
     "A CALL is an entry, then optionally :null (every out pointer null) or :noremaining (the\n"
     "capacity without the remaining capacity), then for SetTextLabel =LABEL and for\n"
     "DeleteMedium optionally =SERIAL/NAME (another store's container in place of the mounted\n"
     "one). Entries:\n"
     "  GetBlockSize        block size of the container\n"
     "  EnableLBP           logical-block protection on: method and length\n"
     "  DeleteMedium        delete the container\n"
     "  GetCapacity         capacity and remaining capacity\n"
     "  GetFileSystemName   name of the container's file system\n"
     "  GetTextLabel        the container's text label\n"
     "  SetTextLabel=LABEL  store a text label: changed, unchanged or untouched\n"
     "  ReadAttributes      read the container's attributes from the store\n"
     "  WriteAttributes     write them to the store\n"
     "  SetFeatures         SCSI features: the word the drive keeps\n"
     "  drive@OFFSET, scsi@OFFSET   the entry at a byte offset of the drive or SCSI table\n"
     "\n"
     "  --endpoint SERIAL   the store (--account is the same)\n"
     "  --bucket NAME       the container to mount (--container is the same)\n"
     "  --library TYPE      the drive type whose library answers\n",
     .operands = "CALL...",
     .withValue = {"--endpoint", "--account", "--bucket", "--container", "--library"},
     .use = HostUse::Stores,
     .check = CheckUnique,
     .run = RunUnique},
};

const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

struct UsageError {
  std::string message;
  const Command* command = nullptr;
};

[[noreturn]] void Usage(const std::string& message, const Command* command = nullptr) {
  throw UsageError{message, command};
}

std::string Hex(DWORD code) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", code);
  return b;
}

// What a code means in words: the program's catalogue for the codes of the service and its
// plug-ins, the system's texts for Win32 errors and NT statuses. Without its full stop, since
// the inserts follow it.
std::string CodeText(DWORD code) {
  static const std::shared_ptr<const kv::CMessageCatalogue> catalogue =
      kv::CMessageCatalogue::Load(kv::CMessageCatalogue::PathBesideProgram("Evt"), nullptr);
  const CString* listed = catalogue ? catalogue->Find(code) : nullptr;
  std::string text = (listed ? *listed : kv::StatusMessageText(code)).ToUtf8();
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error without a known text" : text;
}

// Whether `text` names `name` as a request's resource already: a store's failure ends with its
// request, "(PUT /bucket/NAME)" or "(HTTP 400, PUT /bucket/NAME?partNumber=2&...)".
bool NamesResource(const std::string& text, const std::string& name) {
  const std::string path = "/" + name;
  for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    const std::size_t end = at + path.size();
    if (end == text.size() || text[end] == ')' || text[end] == '?') return true;
  }
  return false;
}

// "0xC00032C9 A call to the store failed: insert; insert (exception text)". A status that a
// store's answer explains says that answer in place of the code's text: "0xC00000A3 the store
// refused the request (HTTP 403 AccessDenied): ...". An object that the store's text names in its
// request is told once.
std::string Explain(const CStatus& s) {
  std::string out = Hex(s.GetErrorCode());
  if (CError* e = s.GetError()) {
    out += " " + (e->HasStoreAnswer() ? e->DescribeStoreAnswer().ToUtf8() : CodeText(e->GetCode()));
    std::string inserts;
    for (const CString& i : e->GetInserts()) {
      const std::string t = i.ToUtf8();
      if (t.empty() || NamesResource(inserts, t)) continue;
      inserts += (inserts.empty() ? "" : "; ") + t;
    }
    if (!inserts.empty()) out += ": " + inserts;
    const std::string ex = e->GetExceptionText().ToUtf8();
    if (!ex.empty() && ex != inserts.substr(0, ex.size())) out += " (" + ex + ")";
  }
  return out;
}

// Standard error's last line at a terminal may be the progress bar, drawn in place without its
// line's end. A message written meanwhile would land at the bar's end and run on from its text:
// every message of a run goes through Tell, which clears the bar's line, writes the message there
// and draws the bar again below it.
std::mutex g_consoleLock;
std::string g_bar;  // the bar on the line now; empty: the line is free

void Tell(const std::string& lines) {
  std::lock_guard<std::mutex> hold(g_consoleLock);
  std::fputs(g_bar.empty() ? lines.c_str() : ("\r\033[K" + lines + g_bar).c_str(), stderr);
  std::fflush(stderr);
}

// Draws the bar in place; a finished one keeps its line and ends it.
void DrawBar(const std::string& bar, bool finished) {
  std::lock_guard<std::mutex> hold(g_consoleLock);
  std::fputs(("\r\033[K" + bar + (finished ? "\n" : "")).c_str(), stderr);
  std::fflush(stderr);
  g_bar = finished ? std::string() : bar;
}

// The bar as last drawn stays on its line, and what follows starts on a line of its own.
void EndBar() {
  std::lock_guard<std::mutex> hold(g_consoleLock);
  if (g_bar.empty()) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  g_bar.clear();
}

// The service's events as the person at the terminal reads them: one line in words, never a
// syslog frame. Syslog, when there is one, still gets the event; then only errors and warnings
// are told here, since the log keeps the rest.
void TellEvents(bool quiet) {
  CEventLog::SetConsole([quiet](const CStatus& event, bool logged) {
    const DWORD severity = event.GetErrorCode() >> 30;
    if (severity < 2 && (logged || quiet)) return;
    const char* kind = severity == 3 ? "" : severity == 2 ? "warning: " : "note: ";
    Tell(std::string("kvhost: ") + kind + Explain(event) + "\n");
  });
}

int Fail(const std::string& what, const CStatus& s, const std::string& then = "") {
  std::cerr << "kvhost: " << what << " failed: " << Explain(s) << then << "\n";
  return 1;
}

void Refuse(const Command& c, const std::string& what, const CStatus& s) {
  if (s.Failed()) Usage(what + " failed: " + Explain(s), &c);
}

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, std::size_t(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string Bytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof out, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
  return out;
}

std::string Duration(double seconds) {
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  const long s = long(seconds + 0.5);
  char out[32];
  if (s >= 3600)
    std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(out, sizeof out, "%ld:%02ld", s / 60, s % 60);
  return out;
}

// Draws the progress of an archive, restore or rebuild on stderr: a bar redrawn in place on a
// terminal, a line now and then otherwise.
class CProgressView {
 public:
  CProgressView(ProgressMode mode, std::string verb) : m_mode(mode), m_verb(std::move(verb)) {}
  void operator()(const ArchiveHostProgress& p) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!Due(p.finished)) return;
    const double rate = p.seconds > 0 ? double(p.bytesDone) / p.seconds : 0;
    // The first second's rate says little (a first small file, a slow start): no guess yet.
    const double left =
        rate > 0 && p.seconds >= 1.0 ? double(p.bytesTotal - std::min(p.bytesDone, p.bytesTotal)) / rate : -1;
    double fraction = p.bytesTotal ? double(p.bytesDone) / double(p.bytesTotal)
                      : p.filesTotal ? double(p.filesDone + p.filesFailed) / double(p.filesTotal)
                                     : 1.0;
    // An interrupted run ends with files it never started: nothing is left to wait for.
    const bool stopped = p.filesDone + p.filesFailed < p.filesTotal;
    // Files whose bytes all left, or empty ones, are not done until they end.
    if (!p.finished && stopped) fraction = std::min(fraction, 0.99);
    std::string notes;
    if (p.filesFailed) notes = std::to_string(p.filesFailed) + " failed";
    if (p.filesNotStarted) notes += (notes.empty() ? "" : ", ") + std::to_string(p.filesNotStarted) + " not started";
    // A run that starts no further file waits for its files in flight alone. Their bytes may all
    // have left while their requests wait out a store that stopped answering: no time would say
    // what is left, their count does.
    std::string remaining = !p.finished ? Duration(left) : stopped ? "-" : "0:00";
    if (!p.finished && p.filesNotStarted)
      remaining = std::to_string(p.filesInFlight) + (p.filesInFlight == 1 ? " file" : " files") + " in flight";
    char text[256];
    std::snprintf(text, sizeof text, "%3d%%  %s / %s  files %llu/%llu%s  %s/s  left %s", int(fraction * 100),
                  Bytes(double(p.bytesDone)).c_str(), Bytes(double(p.bytesTotal)).c_str(),
                  (unsigned long long)(p.filesDone + p.filesFailed), (unsigned long long)p.filesTotal,
                  notes.empty() ? "" : (" (" + notes + ")").c_str(), Bytes(rate).c_str(), remaining.c_str());
    Draw(fraction, text, p.finished);
  }
  // The bucket is listed a page at a time as the rebuild reads it: how many objects there are is
  // known only at the end, so the line says what was read of what was listed so far, and no
  // share of a whole or time left that the next page would take back.
  void operator()(const ArchiveHostRebuildProgress& p) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!Due(p.finished)) return;
    const ULONGLONG listed = std::max(p.objectsListed, p.objectsRead);
    const double fraction = listed ? double(p.objectsRead) / double(listed) : p.finished ? 1.0 : 0.0;
    char text[256];
    std::snprintf(text, sizeof text, "objects %llu read of %llu listed  records %llu  %s",
                  (unsigned long long)p.objectsRead, (unsigned long long)listed, (unsigned long long)p.records,
                  Duration(p.seconds).c_str());
    Draw(fraction, text, p.finished);
  }

 private:
  // Whether to draw now: a bar ten times a second at most, a line once a second, the end always.
  bool Due(bool finished) {
    if (m_mode == ProgressMode::None) return false;
    const auto now = std::chrono::steady_clock::now();
    const double interval = m_mode == ProgressMode::Bar ? 0.1 : 1.0;
    if (!finished && m_drawn && std::chrono::duration<double>(now - m_last).count() < interval) return false;
    m_last = now;
    m_drawn = true;
    return true;
  }
  void Draw(double fraction, const std::string& text, bool finished) {
    if (m_mode == ProgressMode::Bar) {
      constexpr int width = 24;
      const int filled = std::clamp(int(fraction * width), 0, width);
      std::string bar = "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(width - filled), '.') + "]";
      DrawBar(m_verb + " " + bar + " " + text, finished);
    } else {
      Tell(m_verb + ": " + text + "\n");
    }
  }

  ProgressMode m_mode;
  std::string m_verb;
  std::mutex m_lock;
  std::chrono::steady_clock::time_point m_last;
  bool m_drawn = false;
};

// A store that stops answering during a run is told as soon as a request first gets no answer,
// above the bar: its requests then wait out their retries, and the bar would stand still for that
// long with nothing said. Told once a run; the files that then fail for it are told as ever.
class CNoAnswerNote {
 public:
  CNoAnswerNote() {
    http::SetNoAnswerListener([told = m_told](const std::string& host, const std::string& reason) {
      if (told->exchange(true)) return;
      const bool named = host.empty() || reason.find(host) != std::string::npos;
      Tell("kvhost: warning: the store did not answer: " + reason + (named ? "" : " at " + host) + "; trying again\n");
    });
  }
  ~CNoAnswerNote() { http::SetNoAnswerListener({}); }
  CNoAnswerNote(const CNoAnswerNote&) = delete;
  CNoAnswerNote& operator=(const CNoAnswerNote&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> m_told = std::make_shared<std::atomic<bool>>(false);
};

// SIGINT (Ctrl-C) or SIGTERM during an archive or restore: the host starts no further file, the
// files in flight end and are recorded as in any run, and the run ends with its summary; the
// exit status is then 128 + the signal, as a shell shows a program the signal ended. A second
// signal ends the process at once, as a kill does: what it had not committed is the next run's
// (an archive's unfinished writes are taken up from their records; a restore's part files are
// never under a file's name, and the next restore into the folder removes them). The signals are
// blocked in every thread before the host starts any, and this one thread takes them.
class CInterruption {
 public:
  CInterruption(const sigset_t& signals, CArchiveHost& host, bool archive) : m_signals(signals) {
    m_thread = std::thread([this, &host, archive] {
      for (;;) {
        int signal = 0;
        if (sigwait(&m_signals, &signal) != 0) continue;
        if (m_ended.load()) return;
        if (m_signal.load() != 0) {
          EndBar();
          Tell(archive ? "kvhost: stopped at once; the next archive takes up what was not finished\n"
                       : "kvhost: stopped at once; the files in flight were not restored, and the next "
                         "restore into the folder removes their part files\n");
          ::_exit(128 + signal);
        }
        m_signal.store(signal);
        host.Interrupt();
        // A store that now refuses connections is not waited for: a Ctrl-C at a terminal often
        // stopped it too, and the files in flight then end as failed at once.
        http::SetUserStop(true);
        Tell(std::string("kvhost: ") + (signal == SIGINT ? "interrupted" : "terminated") + ": the " +
             (archive ? "archive" : "restore") + " ends with the files in flight (again to stop at once)\n");
      }
    });
  }
  // Ends the thread; the signal that interrupted the run, 0 for none.
  int End() {
    if (m_thread.joinable()) {
      m_ended.store(true);
      pthread_kill(m_thread.native_handle(), SIGTERM);
      m_thread.join();
    }
    return m_signal.load();
  }
  ~CInterruption() { End(); }
  CInterruption(const CInterruption&) = delete;
  CInterruption& operator=(const CInterruption&) = delete;

 private:
  sigset_t m_signals;
  std::atomic<int> m_signal{0};
  std::atomic<bool> m_ended{false};
  std::thread m_thread;
};

// The summary also counts the files found unchanged: in the volume (archive) or in the folder
// (restore). A run stopped before its last file adds, at the end of the line so that readers of
// the fields before it read them as ever, the files it did not reach.
void PrintSummary(const ArchiveHostSummary& s) {
  const double mib = s.seconds > 0 ? double(s.bytes) / 1048576.0 / s.seconds : 0;
  std::printf("Summary: files %llu, bytes %llu, failed %llu, skipped %llu, unchanged %llu, seconds %.2f, MiB/s %.1f",
              (unsigned long long)s.files, (unsigned long long)s.bytes, (unsigned long long)s.failed,
              (unsigned long long)s.skipped.size(), (unsigned long long)s.unchanged, s.seconds, mib);
  if (s.interrupted) std::printf(", not started %llu", (unsigned long long)s.notStarted);
  std::printf("\n");
  std::fflush(stdout);
}

// An option word: "--name=value" holds its value, any other word is a name alone.
struct OptionWord {
  std::string name, value;
  bool hasValue = false;

  explicit OptionWord(const std::string& word) : name(word) {
    const auto eq = word.find('=');
    if (word.compare(0, 2, "--") != 0 || eq == std::string::npos) return;
    name = word.substr(0, eq);
    value = word.substr(eq + 1);
    hasValue = true;
  }
  // Its value: the one after '=' or the next word of args, i moved past it.
  std::string Take(const std::vector<std::string>& args, std::size_t& i, const Command* command) const {
    if (hasValue) return value;
    if (i + 1 >= args.size()) Usage("option " + name + " needs a value", command);
    return args[++i];
  }
};

// The global option at args[i] (with its value) into g, i past what it took; false when args[i]
// is none. They are taken before the command and among its own options alike.
bool TakeGlobal(const std::vector<std::string>& args, std::size_t& i, Globals& g) {
  const std::string& a = args[i];
  if (a == "-q" || a == "--quiet") {
    g.quiet = true;
    return true;
  }
  const OptionWord option(a);
  const std::string& name = option.name;
  if (name != "--data" && name != "--plugins" && name != "--progress" && name != "--system-id") return false;
  const std::string value = option.Take(args, i, nullptr);
  if ((name == "--data" || name == "--plugins") && value.empty()) Usage("option " + name + " needs a folder, not ''");
  if (name == "--data")
    g.data = value;
  else if (name == "--plugins")
    g.plugins = value;
  else if (name == "--progress")
    g.progressName = value;
  else {
    // Its form is the command line's to get right; whether it fits the data folder is the host's.
    const bool hex = value.size() == 8 && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex || value == "00000000") Usage("--system-id is eight hex digits, not all zero, not '" + value + "'");
    g.systemId = value;
  }
  return true;
}

// What --progress said, for this run.
void SetProgress(Globals& g) {
  if (g.progressName == "auto")
    g.progress = ::isatty(STDERR_FILENO) ? ProgressMode::Bar : ProgressMode::Lines;
  else if (g.progressName == "bar")
    g.progress = ProgressMode::Bar;
  else if (g.progressName == "lines")
    g.progress = ProgressMode::Lines;
  else if (g.progressName == "none")
    g.progress = ProgressMode::None;
  else
    Usage("--progress is auto, bar, lines or none, not '" + g.progressName + "'");
}

// The command's arguments as its table entry takes them; global options among them go into g.
Parsed ParseCommand(const Command& c, const std::vector<std::string>& args, Globals& g) {
  Parsed p;
  bool onlyPositional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!onlyPositional && a == "--") {
      onlyPositional = true;
    } else if (!onlyPositional && (a == "-h" || a == "--help")) {
      p.help = true;
    } else if (!onlyPositional && std::find(c.flags.begin(), c.flags.end(), a) != c.flags.end()) {
      p.options[a] = "1";
    } else if (!onlyPositional && a.size() > 1 && a[0] == '-') {
      const OptionWord option(a);
      if (std::find(c.withValue.begin(), c.withValue.end(), option.name) == c.withValue.end()) {
        if (TakeGlobal(args, i, g)) continue;
        Usage("unknown option '" + a + "' for " + c.name, &c);
      }
      p.options[option.name] = option.Take(args, i, &c);
    } else {
      p.positional.push_back(a);
    }
  }
  if (p.help) return p;
  const std::string operands = c.operands;
  const std::size_t count = operands.empty() ? 0 : std::count(operands.begin(), operands.end(), ' ') + 1;
  const bool atLeast = operands.size() > 3 && operands.compare(operands.size() - 3, 3, "...") == 0;
  if (p.positional.size() < count) Usage(std::string(c.name) + " takes " + operands, &c);
  if (!atLeast && p.positional.size() > count) Usage("unexpected argument '" + p.positional[count] + "'", &c);
  return p;
}

// The option `alias` is taken as `name`; both at once is a usage error.
void Synonym(const Command& c, Parsed& p, const std::string& alias, const std::string& name) {
  auto it = p.options.find(alias);
  if (it == p.options.end()) return;
  if (p.options.count(name)) Usage(alias + " and " + name + " name the same thing: give one", &c);
  p.options[name] = it->second;
  p.options.erase(it);
}

DWORD Number(const Command& c, const std::string& option, const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
    Usage("option " + option + " needs a number, not '" + text + "'", &c);
  const unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull) Usage("option " + option + ": " + text + " is too large", &c);
  return DWORD(v);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

int NoRegistry() {
  std::cerr << "kvhost: the registry " << kv::RegistryPath()
            << " does not exist, so no store is configured (is KORVANE_REGISTRY right? kvreg import or kvreg "
               "set make it)\n";
  return 1;
}

int NoHost(const Globals& g) {
  // No host.id can be read through a file: the file is what is wrong.
  if (const std::string file = hostfiles::FileInTheWay(g.data); !file.empty()) {
    std::cerr << "kvhost: the data folder " << g.data << (file == g.data ? "" : ": " + file)
              << " is a file, not a folder (is --data or KORVANE_HOST_DATA right?)\n";
    return 1;
  }
  std::cerr << "kvhost: there is no host in " << g.data
            << ": it holds no host.id, so no volume was made or recognised there (is --data or KORVANE_HOST_DATA "
               "right? create-volume and recognise make a host)\n";
  return 1;
}

// A user as a person knows it: its name, or its number when it has none.
std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : "user " + std::to_string(uid);
}

// A data folder this user cannot look into hides whether it holds a host: told, with what to do,
// rather than taken for a folder without one (where a new host would be made over the old).
bool HostHidden(const Globals& g) {
  struct stat st {};
  if (::stat((g.data + "/host.id").c_str(), &st) == 0 || errno == ENOENT || errno == ENOTDIR) return false;
  const int err = errno;
  std::string owner;
  if (::stat(g.data.c_str(), &st) == 0 && st.st_uid != ::geteuid()) owner = UserName(st.st_uid);
  std::cerr << "kvhost: the data folder " << g.data << " cannot be used by this user: its host.id cannot be looked at ("
            << std::strerror(err) << "); run kvhost as " << (owner.empty() ? "a user that may" : "its owner (" + owner + ")")
            << ", or give a data folder of your own with --data\n";
  return true;
}

std::string HostId(const std::string& data) {
  FILE* f = std::fopen((data + "/host.id").c_str(), "r");
  if (!f) return "?";
  char text[32] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::string id(text, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// A folder of this run's own, gone with it.
class CScratchFolder {
 public:
  CScratchFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "kvhost-XXXXXX").string();
    if (::mkdtemp(t.data())) m_path = t;
  }
  ~CScratchFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  CScratchFolder(const CScratchFolder&) = delete;
  CScratchFolder& operator=(const CScratchFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// The data folder of a host a command is about to make, as it was before: a command that fails
// before the host holds a volume (a store that is away, a volume type no plug-in offers) leaves
// no host behind, and the folder as it found it. A folder that held anything before keeps it.
// Looked at and taken away under the data folder's lock (hostfiles::CDataFolderLock), so that
// what is new in it is this run's own; missing: the folders that were not there before it.
class CNewHost {
 public:
  CNewHost(const std::string& data, std::vector<std::string> missing) : m_data(data), m_missing(std::move(missing)) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data, ec)) m_before.insert(e.path().filename());
  }
  CNewHost(const CNewHost&) = delete;
  CNewHost& operator=(const CNewHost&) = delete;

  // Takes what the host made away, unless it holds a volume; false when it stays.
  bool TakeAway() const {
    std::error_code ec;
    if (!std::filesystem::is_empty(m_data + "/volumes", ec) && !ec) return false;
    std::vector<std::filesystem::path> made;
    for (const auto& e : std::filesystem::directory_iterator(m_data, ec))
      if (!m_before.count(e.path().filename())) made.push_back(e.path());
    for (const auto& path : made) std::filesystem::remove_all(path, ec);
    for (const std::string& folder : m_missing) ::rmdir(folder.c_str());
    return true;
  }

 private:
  std::string m_data;
  std::vector<std::string> m_missing;  // the deepest first
  std::set<std::filesystem::path> m_before;
};

// The unit of kvhost serve: this program with the data and plug-in folders of this command line,
// made absolute, as the services' units need it.
int RunInstallService(CommandRun& run) {
  const Globals& g = run.g;
  const std::string program = kv::CurrentProgramPath();
  std::vector<std::string> command = {program, "--data", Absolute(g.data), "--plugins", Absolute(g.plugins)};
  if (!g.systemId.empty()) command.insert(command.end(), {"--system-id", g.systemId});
  command.push_back("serve");
  kv::ServiceUnit unit = kv::StandardServiceUnit("KVService", "Korvane archive host (kvhost serve)", command);
  unit.writable.push_back(Absolute(g.data));
  // The embedded document store of the shared file system keeps its files there.
  unit.writable.push_back(Absolute(EnvOr("KORVANE_DOCSTORE", "/var/lib/korvane/docstore")));
  kv::ServiceInstallReport report;
  const DWORD err = kv::InstallServiceUnit(unit, &report);
  if (report.unitFolderMissing) {
    std::cerr << "kvhost: install-service failed: the unit folder " << report.failedPath
              << " does not exist: make it, or set KORVANE_UNIT_DIR to the folder systemd reads its units from\n";
    return 1;
  }
  if (err != ERROR_SUCCESS) {
    const std::string what = report.failedPath == report.unitPath
                                 ? "cannot write the unit " + report.failedPath
                                 : "cannot make " + report.failedPath + " for the unit " + report.unitPath;
    std::cerr << "kvhost: install-service failed: " << what << ": " << Hex(err) << " " << CodeText(err) << "\n";
    return 1;
  }
  std::string said;
  const kv::ServiceReload reload = kv::ReloadServiceManager(&said);
  std::fputs(kv::ServiceInstalledText(unit, report, reload, said).c_str(), stdout);
  return 0;
}

int RunRemoveService(CommandRun&) {
  pid_t stopped = 0;
  std::string failed;
  const DWORD err = kv::RemoveServiceUnit(u"KVService", 30000, &stopped, &failed);
  if (err == kv::ERROR_SERVICE_DOES_NOT_EXIST) {
    std::cerr << "kvhost: remove-service: kvhost serve is not installed: there is no unit " << failed << "\n";
    return 1;
  }
  if (err != ERROR_SUCCESS) {
    std::cerr << "kvhost: remove-service failed: cannot delete " << failed << ": " << Hex(err) << " " << CodeText(err)
              << "\n";
    return 1;
  }
  std::string said;
  const kv::ServiceReload reload = kv::ReloadServiceManager(&said);
  std::fputs(kv::ServiceRemovedText("KVService", stopped, reload, said).c_str(), stdout);
  return 0;
}

int StartHost(CArchiveHost& host, const Globals& g) {
  CStatus s = host.Start();
  // A registry file that is no registry fails the first setting read with a bare code; the file is what is wrong.
  if (s.Failed() && s.GetErrorCode() == ERROR_REGISTRY_CORRUPT) {
    if (const std::string bad = kv::RegistryUnusableText(); !bad.empty()) {
      std::cerr << "kvhost: " << bad << "\n";
      return 1;
    }
  }
  if (s.Failed()) return Fail("start (data " + g.data + ", plug-ins " + g.plugins + ")", s);
  if (!g.quiet)
    for (const auto& [path, status] : host.GetPlugInFailures())
      std::cerr << "kvhost: note: plug-in " << path << " not loaded: " << Explain(status) << "\n";
  // Not a note: every store of that plug-in is missing from this run, which would otherwise read
  // as a configuration without them.
  for (const auto& [factory, status] : host.GetStoreSetUpFailures())
    std::cerr << "kvhost: the stores of plug-in " << factory << " could not be set up: " << Explain(status) << "\n";
  return 0;
}

// A plug-in could not set its stores up, or left a configured store out: told at the start.
bool StoresLeftOut(CArchiveHost& host) {
  return !host.GetStoreSetUpFailures().empty() || !host.GetStoresLeftOut().empty();
}

// A listing of the stores is whole only when every plug-in set its stores up and every store
// (of the serial given, or all) answered: each that did not is told with why, and the status is 1.
int TellStoresMissing(CArchiveHost& host, const std::string& serial) {
  int rc = StoresLeftOut(host) ? 1 : 0;
  std::vector<ArchiveHostEndpoint> list;
  if (host.ListEndpoints(list, serial).Failed()) return 1;
  for (const auto& e : list) {
    if (e.online) continue;
    std::cerr << "kvhost: endpoint " << e.serial << " (" << e.typeName << ") is offline: " << Explain(e.status) << "\n";
    rc = 1;
  }
  return rc;
}

// A question at the terminal, answered on standard input; only a yes is one.
bool Ask(const std::string& question) {
  std::cerr << "kvhost: " << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

int RunSync(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const std::vector<std::string>& a = run.p.positional;
  // Nothing undoes a sync, so a person at a terminal is asked; a script (no terminal) is not, as
  // it never was. A volume that is closed already, missing, or written by another process has
  // nothing to ask about: the sync answers for it.
  ArchiveHostVolume v;
  if (!run.p.options.count("--yes") && ::isatty(STDIN_FILENO) && host.GetVolume(a[0], v).Succeeded() && !v.synced &&
      !v.writtenElsewhere &&
      !Ask("close volume " + a[0] + " for writing for good? Archives and changes into it will be refused; "
           "restores go on.")) {
    std::cerr << "kvhost: volume " << a[0] << " not synced; nothing changed\n";
    return 1;
  }
  CStatus s = host.Sync(a[0]);
  if (s.Failed()) return Fail("sync of \"" + a[0] + "\"", s);
  std::printf("%s\tsynced\n", a[0].c_str());
  return 0;
}

// A volume recognised without a catalogue copy lists no file until its catalogue is made again
// from the objects of its container.
std::string RebuildNote(const std::string& volume) {
  return "kvhost: note: volume " + volume + " lists no files yet: kvhost rebuild " + volume +
         " brings its files back from the container\n";
}

int RunRecognise(CommandRun& run) {
  CArchiveHost& host = *run.host;
  Parsed& p = run.p;
  std::vector<ArchiveHostRecognition> list;
  const std::string serial = p.Value("--endpoint");
  const std::string bucket = p.Value("--bucket");
  CStatus s = host.Recognise(serial, list, bucket);
  // A store that did not answer has containers nobody saw: told first, as the likely reason
  // when the container asked for was not found.
  int rc = TellStoresMissing(host, serial);
  if (s.Failed()) return Fail("recognise", s);
  if (!bucket.empty() && list.empty() && !p.quiet)
    std::cerr << "kvhost: note: container " << bucket << " is a volume of this host already (kvhost volumes)\n";
  for (const auto& r : list) {
    const char* outcome = r.recognised ? (r.synced ? "synced" : "recognised") : r.status.Failed() ? "failed" : "not recognised";
    std::printf("%s\t%s\t%s\t%s\n", r.bucket.c_str(), outcome, r.volume.empty() ? "-" : r.volume.c_str(),
                r.id.empty() ? "-" : r.id.c_str());
    if (r.status.Failed()) rc = Fail("recognise of container \"" + r.bucket + "\"", r.status);
    if (r.awaitsRebuild && !p.quiet) std::cerr << RebuildNote(r.volume);
  }
  std::fflush(stdout);
  return rc;
}

int RunForget(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const std::vector<std::string>& a = run.p.positional;
  ArchiveHostVolume v;
  CStatus s = host.GetVolume(a[0], v);
  if (s.Succeeded() && !v.writtenElsewhere) {
    s = host.ForgetVolume(a[0]);
  } else if (s.Succeeded()) {
    // Another process writes it: a serving host forgets it, and tells its subscribers.
    svc::CKVServiceInterface client;
    BYTE input[8];
    kv::PutU64(input, v.identifier);
    if (!client.Request(0, KV_REQUEST_FORGET_VOLUME, input, sizeof input, nullptr, 0, nullptr))
      s = CErrorNumber::OsError(__FILE__, __LINE__, GetLastError());
  }
  if (s.Failed()) return Fail("forget of \"" + a[0] + "\"", s);
  return 0;
}

int RunRebuild(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const std::vector<std::string>& a = run.p.positional;
  const ProgressMode mode = run.g.quiet ? ProgressMode::None : run.g.progress;
  CProgressView view(mode, "rebuild");
  ArchiveHostRebuildCallback shown;
  if (mode != ProgressMode::None) shown = std::ref(view);
  ArchiveHostRebuild counts;
  CStatus s = host.Rebuild(a[0], counts, shown);
  EndBar();
  if (s.Failed()) return Fail("rebuild of \"" + a[0] + "\"", s);
  std::printf("Rebuilt: operations %llu, files %llu, directories %llu, security %llu, catalogue files %llu, seconds %.2f\n",
              (unsigned long long)counts.operations, (unsigned long long)counts.archives,
              (unsigned long long)counts.directories, (unsigned long long)counts.securities,
              (unsigned long long)counts.files, counts.seconds);
  return 0;
}

// What a change of the file or directory PATH of a volume is called in its failure.
std::string ChangeName(const CommandRun& run) {
  const std::vector<std::string>& a = run.p.positional;
  return std::string(run.c.name) + " of \"" + (a.size() > 1 ? a[1] : "") + "\" in \"" + a[0] + "\"";
}

// The commands that change a file or directory of a volume: their table entry names the call.
int RunFileChange(CommandRun& run) {
  const CStatus s = run.c.change(*run.host, run.p);
  return s.Failed() ? Fail(ChangeName(run), s) : 0;
}

int RunProperty(CommandRun& run) {
  CArchiveHost& host = *run.host;
  Parsed& p = run.p;
  const std::vector<std::string>& a = p.positional;
  std::string tier;
  CStatus s;
  if (p.options.count("--set"))
    s = host.SetStorageTier(a[0], a[1], tier = p.options["--set"],
                            p.Value("--priority"));
  else
    s = host.GetStorageTier(a[0], a[1], tier);
  if (s.Failed()) return Fail(ChangeName(run), s);
  std::printf("%s\t%s\n", a[1].c_str(), tier.c_str());
  return 0;
}

// The value comes from standard input so that it stands in no argument list and no shell
// history; on a terminal it is not echoed.
int RunSecretCommand(const Command& c, const std::string& verb, const std::string& name) {
  if (verb != "set" && verb != "delete") Usage("secret takes set or delete, not '" + verb + "'", &c);
  const CString wideName = CString::FromUtf8(name);
  const bool registryThere = kv::RegistryExists();
  if (verb == "delete") {
    if (!registryThere) return NoRegistry();
    CStatus s = DeleteHostSecret(wideName);
    return s.Failed() ? Fail("secret delete \"" + name + "\"", s) : 0;
  }
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "secret for " << name << ": " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string value;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    value.append(buffer, std::size_t(n));
    if (terminal && value.find('\n') != std::string::npos) break;
  }
  kv::crypto::Wipe(buffer, sizeof buffer);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  // One line: its line end is not part of the secret.
  const std::size_t end = value.find_first_of("\r\n");
  if (end != std::string::npos) value.resize(end);
  CString wide = CString::FromUtf8(value);
  kv::crypto::Wipe(value.data(), value.size());
  bool madeKey = false;
  CStatus s = SetHostSecret(wideName, wide, &madeKey);
  kv::crypto::Wipe(const_cast<char16_t*>(wide.GetString()), std::size_t(wide.GetLength()) * sizeof(char16_t));
  // Only the name and the value are refused as invalid; anything else is the registry's or the key's.
  if (s.GetErrorCode() == kvhostcode::InvalidParameter) Refuse(c, "secret set \"" + name + "\"", s);
  if (s.Failed()) return Fail("secret set \"" + name + "\"", s);
  if (!registryThere) std::cerr << "kvhost: note: made the registry " << kv::RegistryPath() << "\n";
  if (madeKey) std::cerr << CRegistrySecret::MadeKeyNote("kvhost");
  return 0;
}

// A text on one line of a tab-separated answer: control characters and backslashes escaped,
// the rest (UTF-8 beyond ASCII too) as it is.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(ch));
          out += hex;
        } else {
          out += char(ch);
        }
    }
  }
  return out;
}

// ENTRY[:null|:noremaining][=ARGUMENT], as `kvhost help unique` shows it.
ArchiveHostUniqueCall ParseUniqueCall(const Command& c, const std::string& text) {
  struct Known {
    const char* name;
    ArchiveHostUniqueCall::Table table;
    std::size_t offset;
  };
  using Ops = CDrive::CDriveUniqueOps;
  static const Known kEntries[] = {
      {"GetBlockSize", ArchiveHostUniqueCall::Drive, Ops::GetBlockSizeAt},
      {"EnableLBP", ArchiveHostUniqueCall::Drive, Ops::EnableLBPAt},
      {"DeleteMedium", ArchiveHostUniqueCall::Drive, Ops::DeleteMediumAt},
      {"GetCapacity", ArchiveHostUniqueCall::Drive, Ops::GetCapacityAt},
      {"GetFileSystemName", ArchiveHostUniqueCall::Drive, Ops::GetFileSystemNameAt},
      {"GetTextLabel", ArchiveHostUniqueCall::Drive, Ops::GetTextLabelAt},
      {"SetTextLabel", ArchiveHostUniqueCall::Drive, Ops::SetTextLabelAt},
      {"ReadAttributes", ArchiveHostUniqueCall::Drive, Ops::ReadAttributesAt},
      {"WriteAttributes", ArchiveHostUniqueCall::Drive, Ops::WriteAttributesAt},
      {"SetFeatures", ArchiveHostUniqueCall::SCSI, CSCSIDevice::CSCSIUniqueOps::SetFeaturesAt},
  };
  ArchiveHostUniqueCall call;
  const auto eq = text.find('=');
  std::string entry = text.substr(0, eq);
  const std::string argument = eq == std::string::npos ? "" : text.substr(eq + 1);
  const auto colon = entry.find(':');
  if (colon != std::string::npos) {
    const std::string modifier = entry.substr(colon + 1);
    entry.resize(colon);
    if (modifier == "null")
      call.nullOut = true;
    else if (modifier == "noremaining" && entry == "GetCapacity")
      call.noRemaining = true;
    else
      Usage("unknown modifier ':" + modifier + "' in '" + text + "'", &c);
  }
  bool found = false;
  for (const Known& k : kEntries)
    if (entry == k.name) {
      call.table = k.table;
      call.offset = k.offset;
      found = true;
    }
  if (!found) {
    const auto at = entry.find('@');
    const std::string table = entry.substr(0, at), offset = at == std::string::npos ? "" : entry.substr(at + 1);
    if ((table != "drive" && table != "scsi") || offset.empty() || offset.size() > 4 ||
        offset.find_first_not_of("0123456789") != std::string::npos)
      Usage("unknown call '" + text + "'", &c);
    call.table = table == "drive" ? ArchiveHostUniqueCall::Drive : ArchiveHostUniqueCall::SCSI;
    call.offset = std::stoul(offset);
  }
  if (eq != std::string::npos) {
    if (entry == "SetTextLabel") {
      call.label = argument;
    } else if (entry == "DeleteMedium") {
      const auto slash = argument.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == argument.size())
        Usage("DeleteMedium takes =SERIAL/NAME, not '" + argument + "'", &c);
      call.mediumSerial = argument.substr(0, slash);
      call.mediumBucket = argument.substr(slash + 1);
    } else {
      Usage("'" + entry + "' takes no argument", &c);
    }
  } else if (entry == "SetTextLabel") {
    Usage("SetTextLabel needs =LABEL (=\"\" for an empty one)", &c);
  }
  return call;
}

void CheckCreateVolume(CommandRun& run) {
  const Command& c = run.c;
  Parsed& p = run.p;
  ArchiveHostVolumeOptions& volumeOptions = run.volumeOptions;
  if (!p.options.count("--type")) Usage("create-volume needs --type TYPE", &c);
  volumeOptions.typeName = p.options["--type"];
  volumeOptions.serial = p.Value("--endpoint");
  if (p.options.count("--write-strategy")) {
    volumeOptions.writeStrategy = Number(c, "--write-strategy", p.options["--write-strategy"]);
    if (volumeOptions.writeStrategy != 1 && volumeOptions.writeStrategy != 2)
      Usage("--write-strategy is 1 or 2", &c);
  }
  if (p.options.count("--block-size")) {
    volumeOptions.blockSize = Number(c, "--block-size", p.options["--block-size"]);
    if (volumeOptions.blockSize == 0) Usage("--block-size must not be 0", &c);
  }
  Refuse(c, "create-volume \"" + p.positional[0] + "\"", CArchiveHost::CheckVolumeArguments(p.positional[0], volumeOptions));
}

void CheckRestore(CommandRun& run) {
  std::string prefix;
  Refuse(run.c, "restore from volume \"" + run.p.positional[0] + "\"",
         CArchiveHost::RestorePrefix(run.p.Value("--prefix"), prefix));
}

void CheckProperty(CommandRun& run) {
  if (run.p.options.count("--priority") && !run.p.options.count("--set")) Usage("--priority goes with --set", &run.c);
  if (run.p.options.count("--set"))
    Refuse(run.c, ChangeName(run), CArchiveHost::CheckStorageTier(run.p.options["--set"], run.p.Value("--priority")));
}

void CheckUnique(CommandRun& run) {
  if (!run.p.options.count("--endpoint")) Usage("unique needs --endpoint SERIAL", &run.c);
  for (const std::string& call : run.p.positional) run.uniqueCalls.push_back(ParseUniqueCall(run.c, call));
}

int RunSecret(CommandRun& run) { return RunSecretCommand(run.c, run.p.positional[0], run.p.positional[1]); }

// Trace files are read as they are: no host, no store, no registry.
int RunTrace(CommandRun& run) {
  Parsed& p = run.p;
  return RunTraceCommand(p.positional, p.Value("--messages"), run.g.quiet,
                         stdout);
}

int RunEndpoints(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const Globals& g = run.g;
  std::vector<ArchiveHostEndpoint> list;
  CStatus s = host.ListEndpoints(list);
  if (s.Failed()) return Fail("endpoints", s);
  int rc = 0;
  for (const auto& e : list) {
    std::printf("%s\t%s\t%s\t%zu\n", e.typeName.c_str(), e.serial.c_str(), e.online ? "online" : "offline", e.media);
    if (!e.online) {
      std::cerr << "kvhost: endpoint " << e.serial << " (" << e.typeName << ") is offline: " << Explain(e.status)
                << "\n";
      rc = 1;
    }
  }
  if (StoresLeftOut(host)) return 1;
  if (list.empty() && !g.quiet) std::cerr << "kvhost: note: no store (endpoint or account) is configured\n";
  return rc;
}

int RunMedia(CommandRun& run) {
  CArchiveHost& host = *run.host;
  Parsed& p = run.p;
  std::vector<ArchiveHostMedium> list;
  std::vector<ArchiveHostVolume> gone;
  const std::string serial = p.Value("--endpoint");
  CStatus s = host.ListMedia(list, serial, &gone);
  if (s.Failed()) return Fail("media", s);
  for (const auto& m : list)
    std::printf("%s\t%s\t%s\n", m.serial.c_str(), m.bucket.c_str(), m.volume.empty() ? "-" : m.volume.c_str());
  std::fflush(stdout);
  // A volume's container the store answered without is not listed: that it is gone is said.
  for (const auto& v : gone)
    std::cerr << "kvhost: volume " << v.name << ": "
              << CArchiveHost::ContainerGoneText(v.name, v.typeName, v.bucket, v.serial) << "\n";
  return TellStoresMissing(host, serial);
}

int RunVolumes(CommandRun& run) {
  CArchiveHost& host = *run.host;
  std::vector<ArchiveHostVolume> list;
  CStatus s = host.ListVolumes(list);
  if (s.Failed()) return Fail("volumes", s);
  int rc = 0;
  for (const auto& v : list)
    std::printf("%s\t%s\t%s\t%s\t%u\t%u\t%llu\t%llu\t%s\n", v.name.c_str(), v.typeName.c_str(), v.serial.c_str(),
                v.bucket.c_str(), v.writeStrategy, v.blockSize, (unsigned long long)v.files,
                (unsigned long long)v.bytes,
                v.missing ? "missing" : v.offline.Failed() ? "offline" : v.synced ? "synced" : "open");
  std::fflush(stdout);
  // A volume whose store could not be asked is not said to be open: why it is offline follows,
  // as endpoints tells it of the store.
  for (const auto& v : list)
    if (v.offline.Failed()) {
      std::cerr << "kvhost: volume " << v.name << " is offline: " << Explain(v.offline) << "\n";
      rc = 1;
    } else if (v.awaitsRebuild && !run.p.quiet) {
      std::cerr << RebuildNote(v.name);
    }
  return rc;
}

int RunCreateVolume(CommandRun& run) {
  const Command& c = run.c;
  const Parsed& p = run.p;
  CArchiveHost& host = *run.host;
  ArchiveHostVolume v;
  CStatus s = host.CreateVolume(p.positional[0], run.volumeOptions, v);
  // A type no plug-in knows is a word mistyped on the command line, like an unknown option: one
  // line, with where the types are seen.
  if (s.Failed() && s.GetErrorCode() == kvhostcode::NoFileSystemType) {
    Fail("create-volume \"" + p.positional[0] + "\"", s,
         "; kvhost endpoints shows each store's type first on its line (see kvhost help " + std::string(c.name) + ")");
    return 2;
  }
  if (s.Failed()) return Fail("create-volume \"" + p.positional[0] + "\"", s);
  std::printf("%s\t%s\n", v.name.c_str(), v.bucket.c_str());
  return 0;
}

int RunServe(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const Globals& g = run.g;
  const sigset_t& stopSignals = run.signals;
  CHostService service(host);
  CStatus s = service.Open();
  if (s.Failed()) return Fail("serve", s);
  std::thread signals([&] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stopSignals, &signal) != 0) continue;
      // A daemon takes SIGHUP as "read your settings again"; serve reads them, and its
      // plug-ins, when it starts, so it goes on.
      if (signal == SIGHUP) {
        std::cerr << "kvhost: SIGHUP: serve goes on; it reads its settings and plug-ins when it starts, "
                     "so a restart applies new ones\n";
        continue;
      }
      kv::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
      service.Stop();
      return;
    }
  });
  if (!g.quiet) std::cerr << "kvhost: serving on " << service.GetPath() << "\n";
  // Ready once the socket listens: a service that systemd starts after this one finds it.
  kv::NotifyServiceManager("READY=1\nSTATUS=Serving on " + service.GetPath());
  s = service.Serve();
  // The waiter ends with the signal that stopped the service; any other end of the service
  // hands it one.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  if (s.Failed()) return Fail("serve", s);
  return 0;
}

int RunShare(CommandRun& run) {
  return RunShareShell(*run.host, STDIN_FILENO, stdout, run.tellMadeHost);
}

int RunUnique(CommandRun& run) {
  CArchiveHost& host = *run.host;
  Parsed& p = run.p;
  ArchiveHostUniqueTarget target;
  target.serial = p.options["--endpoint"];
  target.bucket = p.Value("--bucket");
  target.library = p.Value("--library");
  std::vector<ArchiveHostUniqueOutcome> outcomes;
  CStatus s = host.CallUniqueOperations(target, run.uniqueCalls, outcomes);
  int rc = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const ArchiveHostUniqueOutcome& o = outcomes[i];
    std::string line = Escaped(p.positional[i]) + "\t" + (o.status.Succeeded() ? "ok" : Escaped(Explain(o.status)));
    for (const std::string& v : o.values) line += "\t" + Escaped(v);
    std::printf("%s\n", line.c_str());
    if (o.status.Failed()) rc = 1;
  }
  std::fflush(stdout);
  if (s.Failed()) return Fail("unique on \"" + target.serial + "\"", s);
  return rc;
}

int RunCatalogue(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const Parsed& p = run.p;
  if (p.options.count("--records")) {
    std::vector<ArchiveHostRecordLine> list;
    CStatus s = host.CatalogueRecords(p.positional[0], list);
    if (s.Failed()) return Fail("catalogue of \"" + p.positional[0] + "\"", s);
    for (const auto& r : list)
      std::printf("%llu\t%s\t%s%s%s\n", (unsigned long long)r.block, r.kind.c_str(), r.path.c_str(),
                  r.newPath.empty() ? "" : "\t", r.newPath.c_str());
    return 0;
  }
  std::vector<ArchiveHostEntry> list;
  CStatus s = host.Catalogue(p.positional[0], list);
  if (s.Failed()) return Fail("catalogue of \"" + p.positional[0] + "\"", s);
  for (const auto& e : list)
    std::printf("%s\t%llu\t%u\t%llu\n", e.path.c_str(), (unsigned long long)e.size, e.version,
                (unsigned long long)e.block);
  return 0;
}

int RunRecords(CommandRun& run) {
  CArchiveHost& host = *run.host;
  const Parsed& p = run.p;
  std::vector<ArchiveHostRecordLine> list;
  CStatus s = host.CatalogueRecords(p.positional[0], list);
  std::vector<ArchiveHostFragmentTier> tiers;
  if (s.Succeeded()) s = ListFragmentTiers(host, p.positional[0], tiers);
  if (s.Failed()) return Fail("records of \"" + p.positional[0] + "\"", s);
  for (const auto& r : list)
    std::printf("%llu\t%s\t%s\t%u\t%u\t%llu\t%llu%s%s\n", (unsigned long long)r.block, r.kind.c_str(),
                r.recorded.c_str(), r.generation, r.version, (unsigned long long)r.size, (unsigned long long)r.time,
                r.newPath.empty() ? "" : "\t", r.newPath.c_str());
  for (const auto& t : tiers)
    std::printf("tier\t%s\t%u\t%u\t%u\t%s\n", t.path.c_str(), t.fragment, t.generation, t.version, t.tier.c_str());
  return 0;
}

int RunTransfer(CommandRun& run, bool archive) {
  CArchiveHost& host = *run.host;
  Parsed& p = run.p;
  const Globals& g = run.g;
  const std::string name = run.c.name;
  const ProgressMode mode = g.quiet ? ProgressMode::None : g.progress;
  CProgressView view(mode, archive ? "archive" : "restore");
  CInterruption interruption(run.signals, host, archive);
  // No progress shown: the host is given nothing to report to, so it keeps no ticker.
  ArchiveHostProgressCallback shown;
  if (mode != ProgressMode::None) shown = std::ref(view);
  CNoAnswerNote noAnswer;
  ArchiveHostSummary summary;
  const bool all = p.options.count("--all") != 0;
  // A risk of this very run, told before it starts and under -q too, as warnings are: the run
  // goes on, since people restore into home folders.
  auto intoOthersFolder = [](const std::string& target, const std::string& folder, unsigned uid) {
    Tell("kvhost: warning: restoring as root into " + target + (folder == target ? "" : ", below " + folder) +
         ", whose owner (" + UserName(uid_t(uid)) +
         ") can rename what lies in it before the run, root's own files and folders among them: the restore would "
         "then give those the bits the volume records for others; restore into a folder only root can write, then "
         "move what it holds into place\n");
  };
  CStatus s = archive ? host.Archive(p.positional[0], p.positional[1], summary, shown, {.all = all})
                      : host.Restore(p.positional[0], p.positional[1], p.Value("--prefix"), summary, shown,
                                     {.all = all, .intoOthersFolder = intoOthersFolder});
  const int signal = interruption.End();
  // A run that ended without its last drawing (it failed before its end) leaves the line to what follows.
  EndBar();
  // What is passed over (links, FIFOs) is there again at every run: -q leaves it to the summary's count.
  if (!g.quiet)
    for (const auto& k : summary.skipped) std::cerr << "kvhost: skipped \"" << k.path << "\": " << k.kind << "\n";
  for (const auto& f : summary.failures) Fail(name + " of \"" + f.path + "\"", f.status);
  for (const auto& w : summary.warnings)
    std::cerr << "kvhost: warning: " << name << " of \"" << w.path << "\": " << Explain(w.status) << "\n";
  if (s.Failed() && summary.failures.empty())
    Fail(name + (archive ? " into" : " from") + " volume \"" + p.positional[0] + "\"", s);
  if (s.Succeeded() || summary.files || summary.failed || signal) PrintSummary(summary);
  if (summary.interrupted && summary.notStarted) {
    const unsigned long long left = summary.notStarted;
    // After an --all run a plain one would count the files not started as unchanged: only
    // another --all run does them.
    std::cerr << "kvhost: stopped: " << left << (left == 1 ? " file" : " files") << " not started; the next "
              << (archive ? "archive" : "restore") << (all ? " --all" : "")
              << (archive ? " of the folder" : " into the folder") << (left == 1 ? " does it" : " does them") << "\n";
  }
  // The shell's status of a program a signal ended: what it did is in the summary.
  if (signal) return 128 + signal;
  return s.Failed() || summary.failed ? 1 : 0;
}

int RunArchive(CommandRun& run) { return RunTransfer(run, true); }
int RunRestore(CommandRun& run) { return RunTransfer(run, false); }

int RunCommand(const Command& c, Globals g, const std::vector<std::string>& args) {
  Parsed p = ParseCommand(c, args, g);
  if (p.help) {
    std::fputs(c.usage, stdout);
    return 0;
  }
  SetProgress(g);
  p.quiet = g.quiet;
  // A store is an endpoint or an account, a container a bucket or a blob container: either word
  // names it.
  Synonym(c, p, "--account", "--endpoint");
  Synonym(c, p, "--container", "--bucket");
  CommandRun run{.c = c, .p = p, .g = g};
  sigemptyset(&run.signals);
  if (c.check) c.check(run);
  if (c.use == HostUse::None) return c.run(run);

  // A serving host takes the signals that stop it on one thread that waits for them. An archive
  // or restore takes SIGINT and SIGTERM the same way, as an interruption (see CInterruption);
  // SIGHUP, the end of its terminal, still ends it at once.
  if (c.signals != Signals::Default) {
    sigaddset(&run.signals, SIGTERM);
    sigaddset(&run.signals, SIGINT);
    if (c.signals == Signals::Stop) sigaddset(&run.signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &run.signals, nullptr);
  }
  // A serving host in the background is a service: its standard error is its journal, which takes
  // the frames. Any other command, and a host served at a terminal, tells its events in words.
  if (!c.service || ::isatty(STDERR_FILENO)) TellEvents(g.quiet);

  // A mistyped KORVANE_REGISTRY or --data must not quietly make a new registry or a new host.
  if (!kv::RegistryExists()) return NoRegistry();
  // A command that may make a host looks for one, and makes it, while no other does: see
  // hostfiles::CDataFolderLock. One that finds a host needs the lock no longer.
  std::unique_ptr<hostfiles::CDataFolderLock> lock;
  if (c.use == HostUse::Makes)
    lock = std::make_unique<hostfiles::CDataFolderLock>(g.data, [&] {
      if (!g.quiet) std::cerr << "kvhost: note: waiting: another kvhost is making a host in " << g.data << "\n";
    });
  const bool hostThere = Exists(g.data + "/host.id");
  if (hostThere && lock) lock->Release();
  if (!hostThere && HostHidden(g)) return 1;
  if (!hostThere && c.use == HostUse::Volumes) return NoHost(g);
  // Commands about the stores alone run on a host of their own for this one run.
  std::unique_ptr<CScratchFolder> scratch;
  Globals hostGlobals = g;
  if (!hostThere && c.use == HostUse::Stores) {
    scratch = std::make_unique<CScratchFolder>();
    if (scratch->Path().empty()) {
      std::cerr << "kvhost: cannot make a temporary folder: " << std::strerror(errno) << "\n";
      return 1;
    }
    hostGlobals.data = scratch->Path();
    if (c.withoutHost && !g.quiet)
      std::cerr << "kvhost: note: there is no host in " << g.data << " yet, " << c.withoutHost << "\n";
  }

  ArchiveHostOptions hostOptions;
  hostOptions.dataDirectory = hostGlobals.data;
  hostOptions.pluginDirectory = g.plugins;
  hostOptions.systemId = g.systemId;
  hostOptions.serving = c.service;
  hostOptions.refusalEnds = c.refusalEnds;
  // A serving host made new is kept whatever becomes of it: its clients may have used it.
  const bool makes = !hostThere && c.use == HostUse::Makes;
  const std::unique_ptr<CNewHost> made =
      makes && !c.service ? std::make_unique<CNewHost>(g.data, lock->Missing()) : nullptr;
  bool told = false;
  auto tellMade = [&] {
    told = true;
    if (!g.quiet)
      std::cerr << "kvhost: note: made a new host in " << g.data << " (system id " << HostId(g.data) << ")\n";
  };
  auto host = std::make_unique<CArchiveHost>(hostOptions);
  int rc = StartHost(*host, hostGlobals);
  // A serving host keeps what it made whatever becomes of it: once its host.id is there, others
  // may use it.
  if (c.service && lock) lock->Release();
  if (rc == 0) {
    if (makes && c.service) tellMade();
    if (made) run.tellMadeHost = tellMade;
    run.host = host.get();
    rc = c.run(run);
  }
  // The host lets go of its files before what it made is looked at.
  host.reset();
  if (made && !told && (rc == 0 || !made->TakeAway()) && Exists(g.data + "/host.id")) tellMade();
  return rc;
}

int Main(int argc, char** argv) {
  Globals g;
  g.data = EnvOr("KORVANE_HOST_DATA", "/var/lib/korvane/host");
  g.plugins = EnvOr("KORVANE_PLUGINS", ExecutableFolder() + "/../plugins");
  g.systemId = EnvOr("KORVANE_HOST_ID", "");
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a.empty() || a[0] != '-') break;
    if (kv::IsHelpSwitch(a)) return kv::PrintHelp(kUsage);
    if (kv::IsVersionSwitch(a)) return kv::PrintVersion("kvhost");
    if (!TakeGlobal(words, i, g)) Usage("unknown option '" + a + "'");
  }
  SetProgress(g);
  if (i >= words.size()) Usage("no command given");
  const std::string command = words[i++];
  std::vector<std::string> args(words.begin() + std::ptrdiff_t(i), words.end());
  if (command == "help") {
    if (args.empty()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const Command* c = FindCommand(args[0]);
    if (!c) Usage("unknown command '" + args[0] + "'");
    std::fputs(c->usage, stdout);
    return 0;
  }
  const Command* c = FindCommand(command);
  if (!c) Usage("unknown command '" + command + "'");
  return RunCommand(*c, g, args);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    // The cause alone, with where the help is: the whole usage would bury it.
    std::cerr << "kvhost: " << e.message << "; see kvhost help" << (e.command ? std::string(" ") + e.command->name : "")
              << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kvhost: " << e.what() << "\n";
    return 1;
  }
}
