#!/usr/bin/python3
# The plain Python reader: gzip + json over every log, with the same selection as the reader's.
#   python_reader.py LOG_BUCKET FILE...
import gzip, json, sys

EVENTS = {"PutObject", "CompleteMultipartUpload", "CopyObject", "RestoreObject", "DeleteObject", "DeleteObjects"}
log_bucket = sys.argv[1]
matches = 0
for path in sys.argv[2:]:
    with gzip.open(path, "rb") as f:
        for r in json.loads(f.read())["Records"]:
            if (r.get("requestParameters") or {}).get("bucketName") != log_bucket and r.get("eventName") in EVENTS:
                matches += 1
print(matches)
