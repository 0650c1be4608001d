# What the benchmarks share. Every bench script sets KV_ROOT (the top of the source tree) and
# sources this file first:
#   KV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
#   source "$KV_ROOT/bench/lib.sh"
# It gives them:
#   $build           the one build folder of the benchmarks: $BENCH_BUILD_DIR, else build-bench/
#                    in the source tree, configured with the benchmarks (KV_BENCH=ON) as a release
#                    build (BENCH_BUILD_TYPE picks another type)
#   bench_build TARGET...
#                    configures $build and builds those targets (KV_JOBS jobs, default every
#                    CPU), quietly; on a failure the end of the log and where the whole log is
#   bench_pin ARGS...
#                    with BENCH_CPUS (a taskset list, say "0,1"), runs the script again, and so
#                    everything it starts, the servers included, on those CPUs only, as on a small
#                    machine; call it first, with the script's own arguments
#   bench_need_rclone
#                    installs rclone (Debian package) when it is missing
#   start_moto, start_azurite, start_postgres, stop_servers
#                    the loopback servers of scripts/lib/servers.sh, whose files go to
#                    $KV_SERVER_DIR (the script sets it to its own folder before starting one)

build=${BENCH_BUILD_DIR:-$KV_ROOT/build-bench}

bench_build() {  # TARGET...
  mkdir -p "$build"
  local log="$build/bench-build.log"
  if ! { cmake -S "$KV_ROOT" -B "$build" -G Ninja -DKV_BENCH=ON -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" &&
         cmake --build "$build" -j "${KV_JOBS:-$(nproc)}" --target "$@"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench: the build failed; the whole log is in $log" >&2
    exit 1
  fi
}

bench_pin() {  # the script's arguments
  if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
    exec env BENCH_PINNED=1 taskset -c "$BENCH_CPUS" "$0" "$@"
  fi
}

bench_need_rclone() {
  command -v rclone >/dev/null 2>&1 && return 0
  echo "bench: installing rclone" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends rclone >/dev/null
}

source "$KV_ROOT/scripts/lib/servers.sh"

# bench_mixed_files DIR MIB: DIR filled with MIB MiB of mixed files from a fixed seed: 2000 small
# ones of 4-64 KiB per GiB (20 at least) in 40 folders under small/, and large ones of 50-200 MiB
# under large/ for the rest.
bench_mixed_files() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(1214)
chunk = 8 << 20

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size:
            n = min(size, chunk)
            f.write(rng.randbytes(n))
            size -= n

left = total
small = max(20, round(2000 * total / (1 << 30)))
for i in range(small):
    size = rng.randint(4 << 10, 64 << 10)
    write(os.path.join(root, "small", "d%02d" % (i % 40), "f%04d.bin" % i), size)
    left -= size
i = 0
while left > 0:
    size = min(left, rng.randint(50 << 20, 200 << 20))
    write(os.path.join(root, "large", "l%02d.bin" % i), size)
    left -= size
    i += 1
PY
}

# bench_small_files DIR: DIR filled with 5000 files of 2-16 KiB from a fixed seed in 100 folders,
# their modification times an hour old, as files that have settled are: a folder where each
# file's own cost (its open, its record, its request) outweighs its bytes.
bench_small_files() {
  python3 - "$1" <<'PY'
import os, random, sys, time
root = sys.argv[1]
rng = random.Random(1215)
settled = time.time() - 3600
for i in range(5000):
    path = os.path.join(root, "d%02d" % (i % 100), "f%04d.bin" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(rng.randint(2 << 10, 16 << 10)))
    os.utime(path, (settled, settled))
PY
}

# bench_account_sas_url ENDPOINT [ACCOUNT KEY]: an account shared access signature URL of a
# path-style blob endpoint (default: the storage emulator's development account and key), valid
# for a day. This rclone builds an account's URL from its name and a domain suffix, which cannot
# name a path-style emulator on a chosen port; such a URL can.
bench_account_sas_url() {
  python3 - "$1" "${2:-devstoreaccount1}" \
    "${3:-Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==}" <<'PY'
import base64, datetime, hashlib, hmac, sys, urllib.parse
endpoint, account, key = sys.argv[1], sys.argv[2], base64.b64decode(sys.argv[3])
expiry = (datetime.datetime.utcnow() + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
f = dict(sv="2019-02-02", ss="b", srt="sco", sp="rwdlac", se=expiry, spr="https,http")
to_sign = "\n".join([account, f["sp"], f["ss"], f["srt"], "", f["se"], "", f["spr"], f["sv"], ""])
f["sig"] = base64.b64encode(hmac.new(key, to_sign.encode(), hashlib.sha256).digest()).decode()
print(endpoint + "/" + account + "?" + urllib.parse.urlencode(f))
PY
}

# --- Side-by-side runs of kvhost and rclone -------------------------------------------------------
# A bench that compares the two tools sets `work` (its folder) and the arrays `bench_kv_archive`,
# `bench_kv_restore`, `bench_rc_upload` and `bench_rc_download` (commands in which @REP@ stands
# for the repetition's number: each writes to a destination of its own, and the restores to
# $work/kv-restored@REP@ and $work/rc-restored@REP@), optionally `bench_server_cpu` (a command
# printing the server's CPU seconds so far), then calls bench_side_by_side REPS. Each repetition
# runs the four steps into fresh destinations, the tools interleaved: kvhost goes first in odd
# repetitions, rclone in even ones, so that neither always meets the server warmer. Every restore
# is compared with the source and then removed. Times go to $work/times/STEP.REP ("wall user sys
# server"), the 1-minute load average before each step to $work/times/load.
#   BENCH_TOOL_CPUS   CPUs the tools run on (taskset list); the server stays where it was started

# bench_step NAME REP COMMAND...: runs the command with @REP@ as REP, its output kept in
# $work/out/NAME.REP.
bench_step() {
  local name=$1 rep=$2 before=0 pin=()
  shift 2
  mkdir -p "$work/times" "$work/out"
  [ -n "${BENCH_TOOL_CPUS:-}" ] && pin=(taskset -c "$BENCH_TOOL_CPUS")
  cut -d' ' -f1 /proc/loadavg >>"$work/times/load"
  [ -n "${bench_server_cpu:-}" ] && before=$($bench_server_cpu)
  if ! /usr/bin/time -f "%e %U %S" -o "$work/times/$name.$rep" "${pin[@]}" "${@//@REP@/$rep}" \
      >"$work/out/$name.$rep" 2>&1; then
    tail -n 40 "$work/out/$name.$rep" >&2
    echo "bench: $name (repetition $rep) failed" >&2
    exit 1
  fi
  local server=0
  [ -n "${bench_server_cpu:-}" ] && server=$(python3 -c "print(round($($bench_server_cpu) - $before, 2))")
  # /usr/bin/time puts a note first when the command was killed; the figures are on the last line.
  printf '%s %s\n' "$(tail -n 1 "$work/times/$name.$rep")" "$server" >"$work/times/$name.$rep"
}

bench_same_as_source() {  # FOLDER
  if ! diff -rq "$work/source" "$1" >"$work/restore.diff" 2>&1; then
    head -n 20 "$work/restore.diff" >&2
    echo "bench: $1 differs from the source" >&2
    exit 1
  fi
  rm -rf "$1"
}

bench_side_by_side() {  # REPS
  local rep
  for rep in $(seq 1 "$1"); do
    echo "bench: repetition $rep of $1"
    if [ $((rep % 2)) -eq 1 ]; then
      bench_step kv_archive "$rep" "${bench_kv_archive[@]}"
      bench_step rc_upload "$rep" "${bench_rc_upload[@]}"
      bench_step kv_restore "$rep" "${bench_kv_restore[@]}"
      bench_step rc_download "$rep" "${bench_rc_download[@]}"
    else
      bench_step rc_upload "$rep" "${bench_rc_upload[@]}"
      bench_step kv_archive "$rep" "${bench_kv_archive[@]}"
      bench_step rc_download "$rep" "${bench_rc_download[@]}"
      bench_step kv_restore "$rep" "${bench_kv_restore[@]}"
    fi
    bench_same_as_source "$work/kv-restored$rep"
    bench_same_as_source "$work/rc-restored$rep"
    # An ext4 without a journal gives a new file no inode freed in the last 5 seconds (35 while
    # the inode's table block is not yet written): every file made meanwhile steps over the
    # inodes of the files just removed, a cost in the kernel that falls on whichever tool makes
    # files next, not on the one that caused it. The removal is written out and left to age.
    sync
    sleep 6
  done
  echo "bench: every restore equals the source"
  grep -h '^Summary:' "$work/out/kv_archive.1" "$work/out/kv_restore.1" | sed 's/^/kvhost /' || true
}

# bench_side_by_side_report REPS FILES BYTES TITLE ARCHIVE_GOAL: the medians of every step over the
# repetitions with their spread (lowest-highest), the load average the steps started at, and the
# kvhost/rclone ratios: the median of each repetition's ratio, since a repetition's two runs are
# neighbours in time. ARCHIVE_GOAL is "WALL CPU" (the highest ratios that meet it); a restore's goal
# is wall <= 1.00 and CPU <= 0.50. The last table keeps the form "restore WALL CPU ...".
bench_side_by_side_report() {
  python3 - "$work/times" "$@" <<'PY'
import statistics, sys
times, reps, files, size, title, goal = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
archive_wall, archive_cpu = (float(x) for x in goal.split())
def load(name, rep):
    wall, user, sys_, server = (float(x) for x in open(f"{times}/{name}.{rep}").read().split())
    return wall, user + sys_, server
runs = {k: [load(k, r) for r in range(1, reps + 1)] for k in ("kv_archive", "rc_upload", "kv_restore", "rc_download")}
med = statistics.median
def spread(xs):
    return f"{min(xs):.2f}-{max(xs):.2f}"
loads = [float(x) for x in open(f"{times}/load").read().split()]
mib = size / (1 << 20)
server = any(s for v in runs.values() for _, _, s in v)
print(f"\n{files} files, {mib:.0f} MiB, {title}; {reps} repetitions, the tools interleaved")
print(f"load average (1 min) as the steps started: median {med(loads):.1f}, {min(loads):.1f}-{max(loads):.1f}")
print(f"{'':16} {'wall s':>8} {'spread':>13} {'CPU s':>8} {'spread':>13} {'MiB/s':>8}" + (f" {'server CPU s':>13}" if server else ""))
for label, key in (("kvhost archive", "kv_archive"), ("rclone upload", "rc_upload"),
                   ("kvhost restore", "kv_restore"), ("rclone download", "rc_download")):
    w = [x[0] for x in runs[key]]
    c = [x[1] for x in runs[key]]
    line = f"{label:16} {med(w):8.2f} {spread(w):>13} {med(c):8.2f} {spread(c):>13} {mib / med(w):8.1f}"
    if server:
        line += f" {med([x[2] for x in runs[key]]):13.2f}"
    print(line)
print(f"\n{'kvhost/rclone':16} {'wall':>8} {'CPU':>8} {'wall spread':>13} {'CPU spread':>13}   goal")
for label, kv, rc, gw, gc in (("archive", "kv_archive", "rc_upload", archive_wall, archive_cpu),
                              ("restore", "kv_restore", "rc_download", 1.00, 0.50)):
    w = [a[0] / b[0] for a, b in zip(runs[kv], runs[rc])]
    c = [a[1] / b[1] for a, b in zip(runs[kv], runs[rc])]
    met = "met" if med(w) <= gw and med(c) <= gc else "not met"
    print(f"{label:16} {med(w):8.2f} {med(c):8.2f} {spread(w):>13} {spread(c):>13}   wall <= {gw:.2f}, CPU <= {gc:.2f}: {met}")
PY
}
