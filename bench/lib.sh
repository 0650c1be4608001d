# What several benchmarks share. Sourced by the bench scripts.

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
