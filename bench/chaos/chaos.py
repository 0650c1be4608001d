#!/usr/bin/python3
"""The chaos run of bench/chaos/run: sets the services up beside their `kvhost serve`s, runs them as
an init system would (restarted after a short delay whenever they end), feeds work, kills them,
restarts PostgreSQL, and at the end checks exactly what reached the catalogues.

bench/chaos/run starts moto, azurite and PostgreSQL first and names them in the environment
(KV_MOTO_ENDPOINT, KV_AZURITE_BLOB_ENDPOINT, KV_PG_DSN, KV_CHAOS_PG_RESTART, KV_SERVER_DIR).

Four hosts, each with its own registry, key store, data folder and socket folder:
  blob    an azurite account; a container recognised as a foreign volume; BlobTide
  pail    an Amazon endpoint on moto; a bucket recognised as a foreign volume; PailTide
  site-a  a generic S3 endpoint on moto; the volume whose catalogue is mirrored; CatMirror
  site-b  the same endpoint; the replica of site A's volume; CatMirror
"""
import argparse
import faulthandler
import collections
import datetime
import gzip
import io
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

ROOT = os.environ.get("KV_ROOT") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "scripts/lib"))
import blobs  # noqa: E402  (azurite requests with the development key; puts the chunk writer on the path)

# FILETIME of 1970-01-01, in 100-ns units.
UNIX_EPOCH_FILETIME = 116444736000000000
TRAIL_ACCOUNT = "111122223333"
REGIONS = ["us-east-1", "eu-west-1", "ap-south-1"]
MIRROR_ACCOUNT = "chaosmirror"
MIRROR_KEY = "Chaos+Mirror/Key-7f3a"
PAIL_SECRET = "Chaos+Pail/Secret-Q81xW3"
KV_CATALOGUE_REQUEST = 618892
STOP = threading.Event()      # the feeding and the kills end
SHUTDOWN = threading.Event()  # the supervisor stops restarting
LOG_LOCK = threading.Lock()
START = time.monotonic()


def say(text):
    with LOG_LOCK:
        print("[%7.1f] %s" % (time.monotonic() - START, text), flush=True)


def filetime(when):
    """FILETIME of an aware datetime, whole seconds."""
    return UNIX_EPOCH_FILETIME + int(when.timestamp()) * 10000000


def retry(what, fn, attempts=20):
    """Calls fn until it answers; the emulators are not the object of the run, but they may be
    slow on a busy machine."""
    for i in range(attempts):
        try:
            return fn()
        except (SystemExit, OSError, urllib.error.URLError) as e:
            if i + 1 == attempts:
                raise RuntimeError("%s: %s" % (what, e))
            time.sleep(0.5)


# --- hosts ----------------------------------------------------------------------------------------

class Host:
    """One kvhost data folder with its registry, keys, socket folder and logs."""

    def __init__(self, run, name):
        self.run = run
        self.name = name
        self.dir = os.path.join(run.work, name)
        for d in ("run", "log", "host"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "KORVANE_REGISTRY": os.path.join(self.dir, "registry.db"),
            "KORVANE_KEYSTORE": os.path.join(self.dir, "keys"),
            "KORVANE_RUN_DIR": os.path.join(self.dir, "run"),
            "KORVANE_LOG_DIR": os.path.join(self.dir, "log"),
            "KORVANE_HOST_DATA": os.path.join(self.dir, "host"),
            "KORVANE_DOCSTORE": os.path.join(self.dir, "docstore"),
            "KORVANE_PLUGINS": os.path.join(run.build, "plugins"),
            # Events go to the processes' standard error, which their logs keep.
            "KORVANE_SYSLOG_SOCKET": os.path.join(self.dir, "no-syslog"),
        })
        for v in ("NOTIFY_SOCKET", "KORVANE_HOST_ID"):
            self.env.pop(v, None)
        # Catalogue requests are taken from administrators: root, or the group named here.
        if os.geteuid() != 0:
            self.env["KORVANE_ADMIN_GROUP"] = str(os.getgid())
        self.socket = os.path.join(self.dir, "run", "Korvane.KVService")

    def kvhost(self, *args, stdin=None, check=True):
        r = subprocess.run([self.run.bin("kvhost"), "--progress", "none"] + list(args), env=self.env,
                           input=stdin, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError("%s: kvhost %s: exit %d: %s" % (self.name, " ".join(args), r.returncode, r.stderr))
        return r

    def kvreg(self, text):
        r = subprocess.run([self.run.bin("kvreg"), "import", "-"], env=self.env, input=text, capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise RuntimeError("%s: kvreg import: %s" % (self.name, r.stderr))

    def recognise(self, *args):
        out = self.kvhost("recognise", *args).stdout
        fields = out.splitlines()[0].split("\t") if out else []
        if len(fields) != 4 or fields[1] != "recognised":
            raise RuntimeError("%s: recognise %s: %r" % (self.name, " ".join(args), out))
        return fields[2], fields[3]

    def records(self, volume):
        """The volume's records: (block, kind, path, generation, version, size, time) each, tiers
        left out; None when kvhost could not say."""
        r = self.kvhost("records", volume, check=False)
        if r.returncode != 0:
            return None
        out = []
        for line in r.stdout.splitlines():
            f = line.split("\t")
            if f[0] == "tier" or len(f) < 7:
                continue
            out.append(tuple(f[:7]))
        return out

    def serving(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()


def reg(*sections):
    """A .reg file's text of (key, {name: value}) sections; ints are REG_DWORD values, bytes
    REG_BINARY."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, values in sections:
        lines.append("[HKEY_LOCAL_MACHINE\\%s]" % key)
        for name, value in values.items():
            if isinstance(value, int):
                lines.append('"%s"=dword:%08x' % (name, value))
            elif isinstance(value, bytes):
                lines.append('"%s"=hex:%s' % (name, ",".join("%02x" % b for b in value)))
            else:
                lines.append('"%s"="%s"' % (name, value.replace("\\", "\\\\").replace('"', '\\"')))
        lines.append("")
    return "\n".join(lines) + "\n"


# --- processes run as an init system runs them -----------------------------------------------------

class Process:
    """A program restarted after a short delay whenever it ends, until the run shuts down. Services
    get a notification socket of their own, so that they run as under systemd; their READY=1
    notes are counted."""

    def __init__(self, run, name, host, argv, service, log=None):
        self.run, self.name, self.host, self.argv, self.service = run, name, host, argv, service
        self.lock = threading.Lock()
        self.popen = None
        self.killing = False   # the end under way is one of our kills
        self.quiet = False     # the end under way is a stop or restart of ours: not counted
        self.stopped = False
        self.kills = 0
        self.exits = collections.Counter()  # exit statuses of ends that were not our kills
        self.starts = 0
        self.ready = 0
        self.log = os.path.join(host.dir, (log or name) + ".log")
        self.notify = None
        if service:
            path = os.path.join(run.work, "notify", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.notify.bind(path)
            self.notify_path = path
        self.thread = threading.Thread(target=self.supervise, name=name, daemon=True)

    def start(self):
        self.thread.start()

    def spawn(self):
        env = dict(self.host.env)
        if self.service:
            env["NOTIFY_SOCKET"] = self.notify_path
        with open(self.log, "ab") as log:
            log.write(("--- start %d at %.1f s\n" % (self.starts + 1, time.monotonic() - START)).encode())
            log.flush()
            return subprocess.Popen(self.argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)

    def supervise(self):
        while True:
            with self.lock:
                if self.stopped:
                    return
                self.popen = popen = self.spawn()
                self.starts += 1
                self.killing = self.quiet = False
            status = popen.wait()
            with self.lock:
                killed, quiet = self.killing, self.quiet
                self.popen = None
            if quiet or SHUTDOWN.is_set():
                pass
            elif killed:
                self.kills += 1
            else:
                self.exits[status] += 1
                say("%s ended by itself with status %d (log: %s)" % (self.name, status, self.log))
            # The init system's restart delay.
            SHUTDOWN.wait(self.run.rng_for(self.name).uniform(0.5, 2.0))

    def kill(self):
        with self.lock:
            if self.popen is None or self.killing:
                return False
            self.killing = True
            try:
                os.kill(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return True

    def running(self):
        with self.lock:
            return self.popen is not None and self.popen.poll() is None

    def restart(self):
        """Stopped (SIGTERM, as the init system stops it) and started again by the supervisor."""
        with self.lock:
            if self.popen is None:
                return
            self.quiet = True
            self.popen.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.running():
            time.sleep(0.1)
        with self.lock:
            if self.popen is not None and self.popen.poll() is None:
                self.popen.kill()

    def stop(self):
        with self.lock:
            self.stopped = True
            p = self.popen
            if p is not None:
                self.quiet = True
                p.send_signal(signal.SIGTERM)
        if p is not None:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def notify_reader(processes):
    """Counts the READY=1 notes of the services."""
    by_fd = {p.notify.fileno(): p for p in processes if p.notify}
    import select
    while not SHUTDOWN.is_set():
        ready, _, _ = select.select(list(by_fd), [], [], 0.5)
        for fd in ready:
            p = by_fd[fd]
            try:
                note = p.notify.recv(4096).decode(errors="replace")
            except OSError:
                continue
            if "READY=1" in note:
                p.ready += 1


# --- feeders ----------------------------------------------------------------------------------------

class BlobFeed:
    """Blobs created in a container, and their creation events in the account's change feed: hourly
    segments (hours of their own, from long ago, one every minute or so), each with two shards
    whose chunks are append blobs that grow by one Avro block per batch, the segment "Written"
    while it grows and "Finalized" once the next one begins, "lastConsumable" moved on with it."""

    def __init__(self, run, container):
        import write_chunks
        self.w = write_chunks
        self.run, self.container = run, container
        self.rng = random.Random(run.seed * 7 + 1)
        self.schema = write_chunks.avro.schema.parse(json.dumps(write_chunks.schema_of("event")))
        now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        self.hour = now - datetime.timedelta(hours=1000)
        self.fed = {}  # blob name -> (size, filetime)
        self.events = 0
        self.segments = 0
        self.chunks = 0
        self.blocks = 0

    def segment(self):
        return self.hour.strftime("%Y/%m/%d/%H00")

    def manifest(self, status):
        seg = self.segment()
        body = {"version": 0, "begin": self.hour.strftime("%Y-%m-%dT%H:%M:%S+00:00"), "intervalSecs": 3600,
                "status": status, "config": {"version": 0},
                "chunkFilePaths": [blobs.FEED + "/log/%s/%s/" % (s, seg) for s in ("00", "01")]}
        retry("manifest", lambda: blobs.put_blob(blobs.FEED, "idx/segments/%s/meta.json" % seg,
                                                  json.dumps(body).encode(), "application/json"))

    def last_consumable(self, when):
        retry("lastConsumable", lambda: blobs.last_consumable(when))

    def begin_segment(self):
        self.shards = {s: None for s in ("00", "01")}  # shard -> the chunk being written
        self.next_chunk = {"00": 0, "01": 0}
        self.manifest("Written")
        self.last_consumable(self.hour + datetime.timedelta(minutes=30))
        self.segments += 1
        self.segment_end = time.monotonic() + self.rng.uniform(45, 90)
        self.batches_in_segment = 0

    def setup(self):
        retry("feed", lambda: blobs.make_container(blobs.FEED))
        self.last_consumable(self.hour - datetime.timedelta(hours=1))
        self.begin_segment()

    def finish_segment(self):
        self.manifest("Finalized")
        self.hour += datetime.timedelta(hours=1)

    def new_chunk(self, shard):
        path = "log/%s/%s/%05d.avro" % (shard, self.segment(), self.next_chunk[shard])
        self.next_chunk[shard] += 1
        out = io.BytesIO()
        codec = self.rng.choice(["null", "deflate"])
        writer = self.w.avro.datafile.DataFileWriter(out, self.w.avro.io.DatumWriter(), self.schema, codec=codec)
        retry("append blob", lambda: blobs.request("PUT", blobs.FEED + "/" + path,
                                                   headers={"x-ms-blob-type": "AppendBlob"}))
        self.chunks += 1
        return {"path": path, "out": out, "writer": writer, "length": 0}

    def append(self, chunk, data):
        # The position condition makes a repeated append a no-op: an append that went through
        # but whose answer was lost answers 412 the second time.
        def once():
            try:
                blobs.request("PUT", blobs.FEED + "/" + chunk["path"], data, query={"comp": "appendblock"},
                              headers={"x-ms-blob-condition-appendpos": str(chunk["length"])})
            except SystemExit as e:
                if " 412 " not in str(e):
                    raise
        retry("append", once)
        chunk["length"] += len(data)

    def batch(self):
        if time.monotonic() >= self.segment_end and self.batches_in_segment >= 2:
            self.finish_segment()
            self.begin_segment()
        # The first two batches of a segment go one to each shard, so that both shards the manifest
        # names hold a chunk.
        shard = ("00", "01")[self.batches_in_segment] if self.batches_in_segment < 2 else self.rng.choice(["00", "01"])
        self.batches_in_segment += 1
        chunk = self.shards[shard]
        if chunk is None or self.rng.random() < 0.08:
            chunk = self.shards[shard] = self.new_chunk(shard)
        for _ in range(self.rng.randint(1, 6)):
            self.events += 1
            name = "b%07d.dat" % self.events
            size = self.rng.randint(1, 300)
            headers = retry("put blob", lambda: blobs.put_blob(self.container, name, self.rng.randbytes(size)))
            modified = blobs.email.utils.parsedate_to_datetime(headers["Last-Modified"])
            fields = {"eventType": "BlobCreated",
                      "subject": "/blobServices/default/containers/%s/blobs/%s" % (self.container, name),
                      "eventTime": modified.strftime("%Y-%m-%dT%H:%M:%S.0000000Z"),
                      "etag": headers["ETag"].strip('"'), "contentLength": size, "blobTier": "Hot", "api": "PutBlob"}
            chunk["writer"].append(self.w.datum(fields, self.events, "event"))
            self.fed[name] = (size, filetime(modified))
        chunk["writer"].flush()
        data = chunk["out"].getvalue()[chunk["length"]:]
        self.append(chunk, data)
        self.blocks += 1

    def end(self):
        """The segment in progress is finished: every shard's chunks are then read."""
        self.manifest("Finalized")

    def loop(self):
        while not STOP.is_set():
            self.batch()
            STOP.wait(self.rng.uniform(0.5, 2.5))
        self.end()


class PailFeed:
    """Objects put into the mirrored bucket, and CloudTrail logs of them in the trail's log bucket:
    every few seconds a gzip log of a few records for one of three regions, in today's folder,
    with now and then a read-only record and one about another bucket, which change nothing."""

    def __init__(self, run, log_bucket, data_bucket):
        self.run, self.log_bucket, self.data_bucket = run, log_bucket, data_bucket
        self.rng = random.Random(run.seed * 7 + 2)
        self.moto = os.environ["KV_MOTO_ENDPOINT"].rstrip("/")
        self.fed = {}  # key -> (size, filetime)
        self.records = 0
        self.logs = 0

    def put(self, bucket, key, data):
        def once():
            # moto reads a body without a type as a form, and waits for the rest of it.
            req = urllib.request.Request("%s/%s/%s" % (self.moto, bucket, key), data=data, method="PUT",
                                         headers={"Content-Type": "application/octet-stream"})
            with urllib.request.urlopen(req, timeout=60) as r:
                r.read()
        retry("put %s/%s" % (bucket, key), once)

    def make_bucket(self, bucket):
        retry("bucket " + bucket, lambda: urllib.request.urlopen(
            urllib.request.Request("%s/%s" % (self.moto, bucket), method="PUT"), timeout=60).read())

    @staticmethod
    def record(name, when, bucket, key, event_id, read_only=False):
        return {"eventVersion": "1.09", "userIdentity": {"type": "IAMUser", "accountName": "chaos"},
                "eventTime": when, "eventSource": "s3.amazonaws.com", "eventName": name, "awsRegion": "us-east-1",
                "requestParameters": {"bucketName": bucket, "Host": "h", "key": key}, "responseElements": None,
                "eventID": event_id, "readOnly": read_only, "eventType": "AwsApiCall"}

    def delivery(self):
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        when = now.strftime("%Y-%m-%dT%H:%M:%SZ")
        records = []
        for _ in range(self.rng.randint(1, 12)):
            self.records += 1
            key = "o/%07d.bin" % self.records
            size = self.rng.randint(1, 400)
            self.put(self.data_bucket, key, self.rng.randbytes(size))
            records.append(self.record("PutObject", when, self.data_bucket, key, "chaos-%d" % self.records))
            self.fed[key] = (size, filetime(now))
        if self.rng.random() < 0.3:
            records.append(self.record("GetObject", when, self.data_bucket, "o/%07d.bin" % self.records,
                                       "chaos-get-%d" % self.records, True))
        if self.rng.random() < 0.2:
            records.append(self.record("PutObject", when, "chaos-stranger", "x", "chaos-x-%d" % self.records))
        self.rng.shuffle(records)
        region = self.rng.choice(REGIONS)
        self.logs += 1
        name = "%s_CloudTrail_%s_%s_%08x%04d.json.gz" % (TRAIL_ACCOUNT, region, now.strftime("%Y%m%dT%H%MZ"),
                                                          self.rng.getrandbits(32), self.logs)
        key = "AWSLogs/%s/CloudTrail/%s/%s/%s" % (TRAIL_ACCOUNT, region, now.strftime("%Y/%m/%d"), name)
        self.put(self.log_bucket, key, gzip.compress(json.dumps({"Records": records}).encode()))

    def loop(self):
        while not STOP.is_set():
            self.delivery()
            STOP.wait(self.rng.uniform(1.0, 4.0))


class CatalogueFeed:
    """Catalogue records sent to site A's `kvhost serve` for A's volume, as the services send them
    (request KV_CATALOGUE_REQUEST on its socket): mostly archives, now and then a directory.

    A request whose answer did not come (the archive service was killed under it) may or may not
    have been committed: once the archive service is back, A's catalogue says which, and the record
    is sent again only when it is not there. So every record fed is in A's catalogue once unless
    the archive service itself loses or doubles one."""

    def __init__(self, run, host, volume, identifier):
        self.run, self.host, self.volume, self.identifier = run, host, volume, identifier
        self.rng = random.Random(run.seed * 7 + 3)
        self.fed = []  # (kind, path as `kvhost records` shows it)
        self.unanswered = 0
        self.resent = 0
        self.refused_busy = 0
        self.conn = None
        self.last_failure = ""

    @staticmethod
    def utf16(text):
        return text.encode("utf-16-le")

    def build(self, kind, name, size, when):
        n = self.utf16(name)
        if kind == "archive":
            fixed = struct.pack("<I4xQQIIIxxxxQQQQQI", 3, self.identifier, 0, 0, 0, 1, size, size, size, when, when,
                                len(n))
            assert len(fixed) == 84
        else:
            fixed = struct.pack("<I4xQQI4xQI", 17, self.identifier, 0, 0, when, len(n))
            assert len(fixed) == 44
        return fixed + n

    def send(self, record):
        """True when the archive service answered success; False when no answer came; raises
        when it refused the record."""
        tag = threading.get_ident() & 0xFFFFFFFFFFFF
        message = struct.pack("<IIQIIIII", 36 + len(record) + 140, 20, tag, 0, 0, KV_CATALOGUE_REQUEST, len(record),
                              0) + record + bytes(140)
        try:
            if self.conn is None:
                self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                self.conn.settimeout(120)
                self.conn.connect(self.host.socket)
            self.conn.send(message)
            reply = self.conn.recv(65536)
            if len(reply) < 24:
                raise OSError("the connection ended (a reply of %d bytes)" % len(reply))
        except OSError as e:
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            self.last_failure = repr(e)
            return False
        got_tag, status, _ = struct.unpack_from("<QiI", reply)
        if got_tag != tag:
            raise RuntimeError("a reply of tag %d to request %d" % (got_tag, tag))
        if status == 32:
            # ERROR_SHARING_VIOLATION: another kvhost command (a look at the catalogue) holds the
            # volume for a moment; the record was not taken.
            self.refused_busy += 1
            time.sleep(0.2)
            return self.send(record)
        if status != 0:
            raise RuntimeError("the archive service refused a catalogue record: status 0x%08X" % (status & 0xFFFFFFFF))
        return True

    def present(self, kind, path):
        """Whether A's catalogue holds the record, once the archive service is back."""
        while True:
            if self.host.serving():
                records = self.host.records(self.volume)
                if records is not None:
                    return any(r[1] == kind and r[2] == path for r in records)
            time.sleep(0.2)

    def feed_one(self, i):
        when = filetime(datetime.datetime.now(datetime.timezone.utc))
        if i % 8 == 7:
            kind, name, size = "mkdir", "dir%07d" % i, 0
            path = "0/" + name  # a directory is listed in the file namespace
        else:
            kind, name, size = "archive", "0/m/f%07d.bin" % i, self.rng.randint(1, 1 << 20)
            path = name
        record = self.build(kind, name, size, when)
        while not self.send(record):
            self.unanswered += 1
            serving = self.host.serving()
            # Not answered: the archive service went away. Once it is back its catalogue says
            # whether the record was committed before it went.
            there = self.present(kind, path)
            say("unanswered: %s %s (%s; the archive service %s); %s" % (
                kind, path, self.last_failure, "still listening" if serving else "away",
                "committed before it went" if there else "sent again"))
            if there:
                break
            self.resent += 1
        self.fed.append((kind, path))

    def loop(self):
        i = 0
        while not STOP.is_set():
            i += 1
            self.feed_one(i)
            STOP.wait(self.rng.uniform(0.05, 0.35))
        if self.conn is not None:
            self.conn.close()


# --- chaos ------------------------------------------------------------------------------------------

def kill_loop(run, process):
    rng = run.rng_for("kill " + process.name)
    while not STOP.wait(rng.uniform(3.0, 40.0)):
        if process.kill():
            say("kill -9 %s" % process.name)


def pg_loop(run):
    rng = run.rng_for("postgres")
    while not STOP.wait(rng.uniform(20.0, 70.0)):
        mode = rng.choice(["fast", "immediate"])
        began = time.monotonic()
        r = subprocess.run([os.environ["KV_CHAOS_PG_RESTART"], mode], capture_output=True, text=True)
        if r.returncode != 0:
            say("PostgreSQL restart -m %s failed: %s%s" % (mode, r.stdout, r.stderr))
            run.pg_failed += 1
            continue
        run.pg_restarts[mode] += 1
        say("PostgreSQL restarted (-m %s) in %.1f s" % (mode, time.monotonic() - began))


# --- checks -----------------------------------------------------------------------------------------

def check_feed(host, volume, fed, label):
    """Every fed name (blob or object key) is one archive record "0/<name>", generation 0, version
    1, with its size and time, at a block of its own; nothing else is in the volume. Problems as text lines, and the
    number of fed names applied exactly once."""
    records = host.records(volume)
    if records is None:
        return ["%s: kvhost records %s failed" % (label, volume)], 0
    seen = collections.defaultdict(list)
    for r in records:
        seen[r[2]].append(r)
    problems, once = [], 0
    for name, (size, when) in fed.items():
        got = seen.get("0/" + name, [])
        if not got:
            problems.append("%s: %s missing" % (label, name))
            continue
        if len(got) > 1:
            problems.append("%s: %s applied %d times: %s" % (label, name, len(got), got))
            continue
        r = got[0]
        want = ("archive", "0/" + name, "0", "1", str(size), str(when))
        if r[1:] != want:
            problems.append("%s: %s recorded as %s, fed %s" % (label, name, r[1:], want))
            continue
        once += 1
    for path, got in seen.items():
        if not path.startswith("0/") or path[2:] not in fed:
            problems.append("%s: %d records of %s, which was never fed" % (label, len(got), path))
    # Each record has a block of its own: the replicas and the records store know records by it.
    blocks = collections.Counter(r[0] for r in records)
    for block, n in sorted(blocks.items(), key=lambda b: int(b[0])):
        if n > 1:
            problems.append("%s: block %s holds %d records: %s" % (
                label, block, n, [r[1:3] for r in records if r[0] == block]))
    return problems, once


def same_record(a, b):
    """Records are the same when every field is, but for the creation time, which the records store
    carries as a date of floating-point days: it comes back within a microsecond (10 ticks)."""
    if len(a) != len(b):
        return False
    for i, (x, y) in enumerate(zip(a, b)):
        if x == y:
            continue
        if i != 6:
            return False
        try:
            if abs(int(x) - int(y)) > 10:
                return False
        except ValueError:
            return False
    return True


def store_documents(volume_id):
    """The records store's documents of the volume: {block: (kind, name)}; None when it cannot be
    read."""
    sql = ("SET search_path = records; SELECT d.id, f.body FROM docstore_documents d JOIN docstore_feed f "
           "ON f.container = d.container AND f.lsn = d.lsn WHERE d.container = 'Records' "
           "AND lower(d.pk) = lower('%s') AND d.id <> 'VolumeCatalogue'" % volume_id)
    r = subprocess.run(["psql", os.environ["KV_PG_DSN"], "-X", "-q", "-At", "-F", "\t", "-c", sql],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    docs = {}
    for line in r.stdout.splitlines():
        doc_id, body = line.split("\t", 1)
        b = json.loads(body)
        name = b.get("FileName", b.get("DirectoryName"))
        docs.setdefault(int(doc_id), []).append((b.get("RecordType"), name, b.get("BlockNumber")))
    return docs


def check_mirror(run):
    """A's catalogue holds every record fed once and nothing else; B's replica lists what A lists,
    block for block; the store holds one document per block of A, naming what A names."""
    problems = []
    a = run.site_a.records(run.a_volume)
    b = run.site_b.records(run.b_volume)
    if a is None or b is None:
        return ["mirror: kvhost records failed at %s" % ("A" if a is None else "B")], 0, 0, 0
    fed = collections.Counter(run.catalogue.fed)
    at_a = collections.Counter((r[1], r[2]) for r in a)
    for k, n in fed.items():
        if at_a[k] != n:
            problems.append("mirror: %s %s fed %d times, at A %d times" % (k[0], k[1], n, at_a[k]))
    for k, n in at_a.items():
        if k not in fed:
            problems.append("mirror: %s %s at A %d times, never fed" % (k[0], k[1], n))
    blocks = [int(r[0]) for r in a]
    if blocks != list(range(1, len(a) + 1)):
        problems.append("mirror: A's blocks are not 1..%d" % len(a))
    mirrored = sum(1 for x, y in zip(a, b) if same_record(x, y))
    if len(a) != len(b) or mirrored != len(a):
        for i in range(max(len(a), len(b))):
            x = a[i] if i < len(a) else None
            y = b[i] if i < len(b) else None
            if x is None or y is None or not same_record(x, y):
                problems.append("mirror: at %d replica %s, site A %s" % (i, y, x))
                if len(problems) > 20:
                    break
    docs = store_documents(run.a_volume_id)
    stored = 0
    if docs is None:
        problems.append("mirror: the records store could not be read")
    else:
        kinds = {"archive": "Archive", "mkdir": "CreateDirectory"}
        for r in a:
            block = int(r[0])
            got = docs.get(block, [])
            # A directory's document names it without the namespace that `kvhost records` shows.
            name = r[2][2:] if r[1] == "mkdir" and r[2].startswith("0/") else r[2]
            if len(got) == 1 and got[0][0] == kinds.get(r[1]) and got[0][1] == name and got[0][2] == block:
                stored += 1
            else:
                problems.append("mirror: block %d is %s at A, the store holds %s" % (block, r[1:3], got))
        extra = sorted(set(docs) - set(int(r[0]) for r in a))
        if extra:
            problems.append("mirror: the store holds blocks A does not: %s" % extra[:20])
    return problems, len(a), mirrored, stored


# --- the run ------------------------------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.build = os.path.abspath(args.build)
        self.work = os.environ["KV_SERVER_DIR"]
        self.pg_restarts = collections.Counter()
        self.pg_failed = 0
        self.processes = []
        self._rngs = {}

    def bin(self, name):
        return os.path.join(self.build, "bin", name)

    def rng_for(self, what):
        if what not in self._rngs:
            self._rngs[what] = random.Random("%d %s" % (self.seed, what))
        return self._rngs[what]

    def check_build(self):
        missing = [p for p in [self.bin(n) for n in ("kvhost", "kvreg", "BlobTide", "PailTide", "CatMirror")]
                   + [os.path.join(self.build, "plugins")] if not os.path.exists(p)]
        if missing:
            raise SystemExit("bench/chaos: the build folder %s lacks %s (build the targets kvhost kvreg s3plugins "
                             "azureplugins BlobTide PailTide CatMirror)" % (self.build, ", ".join(missing)))

    def setup(self):
        suffix = "%08x" % random.Random(self.seed).getrandbits(32)
        moto_host = os.environ["KV_MOTO_ENDPOINT"].split("//", 1)[1]
        azurite = os.environ["KV_AZURITE_BLOB_ENDPOINT"].rstrip("/")

        # BlobTide's host: an azurite account, a container made outside the archive.
        self.blob = Host(self, "blob")
        self.blob.kvreg(reg(
            ("Software\\Korvane\\Tessaline\\BLOBVAULT\\Storage Accounts\\CHAOS-AZ",
             {"DefaultEndpointsProtocol": "http", "AccountName": blobs.ACCOUNT, "AccountKey": blobs.KEY,
              "BlobEndpoint": "%s/%s" % (azurite, blobs.ACCOUNT), "New Container Prefix": "chaos-"}),
            ("Software\\Korvane\\Korvane BlobTide",
             {"Poll Interval": 250, "Log file directory": os.path.join(self.blob.dir, "log")})))
        container = "chaosblob" + suffix
        retry("container", lambda: blobs.make_container(container))
        self.blob_volume, _ = self.blob.recognise("--container", container, "--account", "CHAOS-AZ")
        self.blob_feed = BlobFeed(self, container)
        self.blob_feed.setup()

        # PailTide's host: an Amazon endpoint on moto, a mirrored bucket, the trail's log bucket.
        self.pail = Host(self, "pail")
        log_bucket, data_bucket = "chaos-trail-" + suffix, "chaos-mirror-" + suffix
        self.pail_feed = PailFeed(self, log_bucket, data_bucket)
        for b in (log_bucket, data_bucket):
            self.pail_feed.make_bucket(b)
        self.pail.kvreg(reg(
            ("Software\\Korvane\\Tessaline\\PailWire\\Providers\\A", {"Type Name": "Amazon"}),
            ("Software\\Korvane\\Tessaline\\PailWire\\Providers\\A\\E1",
             {"Host": moto_host, "Access Key Id": "testing", "Secret Access Key": "testing", "Region": "us-east-1",
              "Serial": "chaos-amazon", "Use TLS": 0}),
            ("Software\\Korvane\\Korvane PailTide",
             {"Poll Interval": 500, "Log file directory": os.path.join(self.pail.dir, "log")}),
            ("Software\\Korvane\\Korvane PailTide\\Bucket",
             {"AccessKeyID": "testing", "Bucket": log_bucket, "SecretKey": b"\x01", "Host": moto_host,
              "Addressing": "path", "Use TLS": 0})))
        self.pail.kvhost("secret", "set", "Korvane PailTide\\Bucket\\SecretKey", stdin=PAIL_SECRET + "\n")
        self.pail_volume, _ = self.pail.recognise("--bucket", data_bucket)

        # CatMirror's sites: one records store (a schema of the cluster), one S3 endpoint.
        r = subprocess.run(["psql", os.environ["KV_PG_DSN"], "-X", "-q", "-c", "CREATE SCHEMA records"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("CREATE SCHEMA: " + r.stderr)
        dsn = dict(p.split("=", 1) for p in os.environ["KV_PG_DSN"].split())
        endpoint = "postgresql://%s@%s:%s/%s?options=-csearch_path%%3Drecords" % (
            dsn["user"], dsn["host"], dsn["port"], dsn["dbname"])
        system = random.Random(self.seed + 1).getrandbits(24)
        sites = []
        for name, letter in (("site-a", "A"), ("site-b", "B")):
            site = Host(self, name)
            site.kvreg(reg(
                ("Software\\Korvane\\Tessaline\\PailWire\\Providers\\P", {"Type Name": "Core S3"}),
                ("Software\\Korvane\\Tessaline\\PailWire\\Providers\\P\\E1",
                 {"Host": moto_host, "Access Key Id": "testing", "Secret Access Key": "testing",
                  "Region": "us-east-1", "Serial": "chaos-s3", "Use TLS": 0}),
                ("Software\\Korvane\\Korvane Sync Service\\CosmosDB Accounts\\" + MIRROR_ACCOUNT,
                 {"Endpoint": endpoint, "Poll Interval": 250})))
            site.kvhost("secret", "set", "Korvane Sync Service\\CosmosDB Accounts\\%s\\AuthorizationKey" % MIRROR_ACCOUNT,
                        stdin=MIRROR_KEY + "\n")
            # Makes the site's host with its system id: recognise makes a host where there is
            # none, and a container name no store holds makes nothing else.
            site.kvhost("--system-id", "%06X0%s" % (system, letter), "recognise", "--bucket", "no-such-container")
            sites.append(site)
        self.site_a, self.site_b = sites
        self.site_a.kvhost("create-volume", "mirrored", "--type", "Core S3")
        line = [l.split("\t") for l in self.site_a.kvhost("volumes").stdout.splitlines()
                if l.split("\t")[0] == "mirrored"][0]
        self.a_volume, a_container = line[0], line[3]
        self.b_volume, self.a_volume_id = self.site_b.recognise("--bucket", a_container)
        # The catalogue requests name the volume by its identifier: the set's number and the
        # volume's number of its id (system-set-volume), for a volume of the host's own system.
        _, set_number, volume_number = self.a_volume_id.split("-")
        identifier = int(set_number, 16) << 32 | int(volume_number, 16)
        self.catalogue = CatalogueFeed(self, self.site_a, self.a_volume, identifier)

        def serve(host):
            return Process(self, "serve-" + host.name, host, [self.bin("kvhost"), "serve"], False, log="serve")

        def service(host, program, name=None):
            return Process(self, name or program, host, [self.bin(program)], True, log=program)

        self.processes = [serve(self.blob), service(self.blob, "BlobTide"), serve(self.pail),
                          service(self.pail, "PailTide"), serve(self.site_a), serve(self.site_b),
                          service(self.site_a, "CatMirror", "CatMirror-a"), service(self.site_b, "CatMirror", "CatMirror-b")]

    def start(self):
        threading.Thread(target=notify_reader, args=(self.processes,), daemon=True).start()
        for p in self.processes:
            if not p.service:
                p.start()
        deadline = time.monotonic() + 60
        for h in (self.blob, self.pail, self.site_a, self.site_b):
            while not h.serving():
                if time.monotonic() > deadline:
                    raise RuntimeError("kvhost serve of %s did not open its socket" % h.name)
                time.sleep(0.1)
        for p in self.processes:
            if p.service:
                p.start()

    def converged(self):
        blob_problems, blob_once = check_feed(self.blob, self.blob_volume, self.blob_feed.fed, "BlobTide")
        pail_problems, pail_once = check_feed(self.pail, self.pail_volume, self.pail_feed.fed, "PailTide")
        mirror_problems, at_a, mirrored, stored = check_mirror(self)
        self.last = {"blob": (blob_problems, blob_once), "pail": (pail_problems, pail_once),
                     "mirror": (mirror_problems, at_a, mirrored, stored)}
        return not (blob_problems or pail_problems or mirror_problems)

    def main(self):
        self.check_build()
        say("seed %d, duration %d s, work folder %s" % (self.seed, self.args.duration, self.work))
        self.setup()
        self.start()
        failures = []

        def feed(feeder):
            try:
                feeder.loop()
            except Exception as e:  # a feeder that fails ends the run: its figures would mean nothing
                failures.append("%s: %s" % (type(feeder).__name__, e))
                STOP.set()

        feeders = [threading.Thread(target=feed, args=(f,), name=type(f).__name__, daemon=True)
                   for f in (self.blob_feed, self.pail_feed, self.catalogue)]
        for t in feeders:
            t.start()
        chaos = [threading.Thread(target=kill_loop, args=(self, p), daemon=True) for p in self.processes]
        chaos.append(threading.Thread(target=pg_loop, args=(self,), daemon=True))
        for t in chaos:
            t.start()
        began = time.monotonic()
        STOP.wait(self.args.duration)
        STOP.set()
        say("the end: feeding and kills stop")
        for t in feeders + chaos:
            t.join(120)
            if t.is_alive():
                faulthandler.dump_traceback()
                raise RuntimeError("%s did not end within 120 s of the end" % t.name)
        fed_for = time.monotonic() - began
        if failures:
            raise RuntimeError("; ".join(failures))

        # Caught up: every process runs (the supervisor restarts what was killed last) and the
        # catalogues say what was fed.
        end = time.monotonic()
        converge = None
        while time.monotonic() - end < self.args.settle:
            if all(p.running() for p in self.processes) and self.converged():
                converge = time.monotonic() - end
                break
            time.sleep(2)
        stalled = None
        if converge is None:
            self.converged()
            stalled = self.last
            # Whether a restart would have helped: a service that stalls until restarted.
            say("not converged after %d s: the services are restarted once to see whether that helps" %
                self.args.settle)
            for p in self.processes:
                if p.service:
                    p.restart()
            again = time.monotonic()
            while time.monotonic() - again < 120:
                if all(p.running() for p in self.processes) and self.converged():
                    say("converged %.1f s after the restart: a stall that only a restart ended" %
                        (time.monotonic() - again))
                    break
                time.sleep(2)
        self.converged()
        return self.report(fed_for, converge, stalled)

    def report(self, fed_for, converge, stalled):
        blob_problems, blob_once = self.last["blob"]
        pail_problems, pail_once = self.last["pail"]
        mirror_problems, at_a, mirrored, stored = self.last["mirror"]
        c = self.catalogue
        lines = [
            "",
            "== bench/chaos: %d s of feeding and kills (seed %d)" % (round(fed_for), self.seed),
            "BlobTide   events fed %d (%d blocks, %d chunks, %d segments); applied once %d" % (
                len(self.blob_feed.fed), self.blob_feed.blocks, self.blob_feed.chunks, self.blob_feed.segments,
                blob_once),
            "PailTide   CloudTrail records fed %d (%d logs); applied once %d" % (
                len(self.pail_feed.fed), self.pail_feed.logs, pail_once),
            "CatMirror  records fed at A %d (%d unanswered: %d sent again; %d refused while the volume was "
            "busy); at A %d; at B equal to A %d; store documents equal to A %d" % (
                len(c.fed), c.unanswered, c.resent, c.refused_busy, at_a, mirrored, stored),
            "kills (-9) / ends by itself / READY notes:",
        ]
        for p in self.processes:
            own = ", ".join("status %d: %d" % (s, n) for s, n in sorted(p.exits.items())) or "0"
            lines.append("  %-14s %4d / %s%s" % (p.name, p.kills, own, " / %d" % p.ready if p.service else ""))
        lines.append("PostgreSQL restarts: fast %d, immediate %d%s" % (
            self.pg_restarts["fast"], self.pg_restarts["immediate"],
            ", failed %d" % self.pg_failed if self.pg_failed else ""))
        if converge is not None:
            lines.append("converged %.1f s after the end" % converge)
        else:
            lines.append("NOT converged within %d s of the end" % self.args.settle)
        problems = blob_problems + pail_problems + mirror_problems
        if stalled is not None and not problems:
            problems = ["converged only after the services were restarted; before the restart:"] + \
                stalled["blob"][0] + stalled["pail"][0] + stalled["mirror"][0]
        if problems:
            lines.append("FAIL:")
            lines += ["  " + p for p in problems[:60]]
            if len(problems) > 60:
                lines.append("  ... %d more" % (len(problems) - 60))
        else:
            lines.append("PASS")
        say("\n".join(lines))
        return 1 if problems else 0

    def shutdown(self):
        STOP.set()
        SHUTDOWN.set()
        # Services first, then the archive services they talk to.
        for p in [p for p in self.processes if p.service] + [p for p in self.processes if not p.service]:
            p.stop()


def main():
    parser = argparse.ArgumentParser(prog="bench/chaos/run")
    parser.add_argument("--duration", type=int, default=600)
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    parser.add_argument("--settle", type=int, default=300)
    parser.add_argument("build", nargs="?", default=os.environ.get("BENCH_BUILD_DIR") or os.path.join(ROOT, "build-bench"))
    run = Run(parser.parse_args())
    faulthandler.register(signal.SIGUSR1)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        status = run.main()
    except KeyboardInterrupt:
        status = 130
    except Exception as e:
        say("bench/chaos: %s" % e)
        status = 2
    finally:
        run.shutdown()
    return status


if __name__ == "__main__":
    sys.exit(main())
