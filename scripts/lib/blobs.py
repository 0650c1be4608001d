#!/usr/bin/python3
"""A few blob operations against the loopback azurite of scripts/demo, with the emulator's
development account, and change-feed events written into its "$blobchangefeed" the way the
storage service publishes them. Only the Python standard library and python3-avro (through the
chunk writer of the BlobTide tests) are needed.

    blobs.py container NAME                 makes the container NAME (an existing one is kept)
    blobs.py put CONTAINER BLOB FILE        uploads FILE as the block blob BLOB
    blobs.py feed-start                     an empty change feed: nothing consumable yet
    blobs.py feed-created CONTAINER BLOB    publishes the creation event of BLOB, as it is now,
                                            in a finalized segment of the current hour

The blob endpoint is $KV_AZURITE_BLOB_ENDPOINT (path style: the account's name follows it).
"""
import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

# The storage emulator's documented development account: its name and key are public and fixed.
ACCOUNT = "devstoreaccount1"
KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
FEED = "$blobchangefeed"
API_VERSION = "2021-08-06"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../KVService/FileSystems/Cloud/Azure/BlobTide/tests"))


def request(method, path, body=b"", headers=None, query=None):
    """One signed request (Shared Key) for PATH below the account; the response's headers."""
    endpoint = os.environ["KV_AZURITE_BLOB_ENDPOINT"].rstrip("/")
    url_path = "/" + ACCOUNT + "/" + urllib.parse.quote(path, safe="/$")
    query = query or {}
    headers = dict(headers or {})
    headers["x-ms-date"] = email.utils.formatdate(usegmt=True)
    headers["x-ms-version"] = API_VERSION
    if method == "PUT":
        headers.setdefault("Content-Type", "application/octet-stream")  # urllib would add its own
    length = str(len(body)) if body else ""
    canonical_headers = "".join("%s:%s\n" % (k, headers[k].strip())
                                for k in sorted(h for h in headers if h.startswith("x-ms-")))
    resource = "/" + ACCOUNT + url_path + "".join("\n%s:%s" % (k, query[k]) for k in sorted(query))
    signed = "\n".join([method, "", "", length, "", headers.get("Content-Type", ""), "", "", "", "", "", ""])
    signed += "\n" + canonical_headers + resource
    signature = base64.b64encode(hmac.new(base64.b64decode(KEY), signed.encode(), hashlib.sha256).digest())
    headers["Authorization"] = "SharedKey %s:%s" % (ACCOUNT, signature.decode())
    url = endpoint + url_path + ("?" + urllib.parse.urlencode(sorted(query.items())) if query else "")
    req = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req) as response:
            return response.headers
    except urllib.error.HTTPError as e:
        if method == "PUT" and query.get("restype") == "container" and e.code == 409:
            return e.headers  # the container is there already
        raise SystemExit("blobs.py: %s %s: %d %s %s" % (method, path, e.code, e.reason, e.read().decode(errors="replace")))


def make_container(name):
    request("PUT", name, query={"restype": "container"})


def put_blob(container, blob, data, content_type="application/octet-stream"):
    return request("PUT", container + "/" + blob, data,
                   {"x-ms-blob-type": "BlockBlob", "Content-Type": content_type})


def append_blob(container, blob, data):
    request("PUT", container + "/" + blob, headers={"x-ms-blob-type": "AppendBlob"})
    request("PUT", container + "/" + blob, data, query={"comp": "appendblock"})


def last_consumable(when):
    put_blob(FEED, "meta/segments.json",
             json.dumps({"version": 0, "lastConsumable": when.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
                         "storageDiagnostics": {"version": 0}}).encode(), "application/json")


def feed_start():
    make_container(FEED)
    hour = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
    last_consumable(hour - datetime.timedelta(hours=1))


def feed_created(container, blob):
    import write_chunks  # python3-avro: the chunk is written by code independent of the reader

    props = request("HEAD", container + "/" + blob)
    modified = email.utils.parsedate_to_datetime(props["Last-Modified"])
    event = {"eventType": "BlobCreated",
             "subject": "/blobServices/default/containers/%s/blobs/%s" % (container, blob),
             "eventTime": modified.strftime("%Y-%m-%dT%H:%M:%S.0000000Z"),
             "etag": props["ETag"].strip('"'),
             "contentLength": int(props["Content-Length"]),
             "blobTier": "Hot", "api": "PutBlob"}
    hour = modified.replace(minute=0, second=0, microsecond=0)
    segment = hour.strftime("%Y/%m/%d/%H00")
    chunk_dir = "log/00/" + segment + "/"
    append_blob(FEED, chunk_dir + "00000.avro", write_chunks.chunk_bytes([[event]], "deflate"))
    put_blob(FEED, "idx/segments/" + segment + "/meta.json",
             json.dumps({"version": 0, "begin": hour.strftime("%Y-%m-%dT%H:%M:%S+00:00"), "intervalSecs": 3600,
                         "status": "Finalized", "config": {"version": 0},
                         "chunkFilePaths": [FEED + "/" + chunk_dir]}).encode(), "application/json")
    last_consumable(hour)
    print("%s %s: size %d, ETag %s, time %s, in segment %s" % (
        event["eventType"], event["subject"], event["contentLength"], event["etag"], event["eventTime"], segment))


def main(argv):
    commands = {"container": (make_container, 1), "feed-start": (feed_start, 0),
                "feed-created": (feed_created, 2),
                "put": (lambda c, b, f: put_blob(c, b, open(f, "rb").read()), 3)}
    if len(argv) < 1 or argv[0] not in commands or len(argv) - 1 != commands[argv[0]][1]:
        raise SystemExit(__doc__)
    commands[argv[0]][0](*argv[1:])


if __name__ == "__main__":
    main(sys.argv[1:])
