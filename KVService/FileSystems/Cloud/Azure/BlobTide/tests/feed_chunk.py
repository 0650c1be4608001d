#!/usr/bin/python3
"""Writes one change-feed chunk: an Avro object container file of blob change events, written by
python3-avro (not by the code under test), in the record layout the storage service documents for
its change feed.

    feed_chunk.py OUT [--codec null|deflate] [--block N] < events.json

events.json is a JSON list of objects; each names eventType, subject, eventTime, etag and
contentLength, optionally blobTier and api (the data.api symbol). --block N ends an Avro block
after every N events (default: one block for the whole chunk), so that a test can cut the file
inside or between blocks.
"""
import argparse
import io
import json
import sys

import avro.datafile
import avro.io
import avro.schema

EVENT_TYPES = ["UnspecifiedEventType", "BlobCreated", "BlobDeleted", "BlobPropertiesUpdated",
               "BlobSnapshotCreated", "Control", "BlobTierChanged", "BlobAsyncOperationInitiated",
               "RestorePointMarkerCreated", "AnotherEventType"]
API_NAMES = ["UnspecifiedApi", "PutBlob", "PutBlockList", "CopyBlob", "DeleteBlob", "SetBlobMetadata",
             "SetBlobProperties", "SetBlobTier", "AppendBlock", "FlushWithClose", "ControlEvent"]
TIERS = ["Archive", "Cool", "Hot", "Cold"]

SCHEMA = {
    "type": "record", "name": "BlobChangeEvent", "namespace": "com.example.changefeed",
    "fields": [
        {"name": "schemaVersion", "type": "int"},
        {"name": "topic", "type": "string"},
        {"name": "subject", "type": "string"},
        {"name": "eventType", "type": {"type": "enum", "name": "BlobChangeEventType", "symbols": EVENT_TYPES}},
        {"name": "eventTime", "type": "string"},
        {"name": "id", "type": "string"},
        {"name": "data", "type": {
            "type": "record", "name": "BlobChangeEventData",
            "fields": [
                {"name": "api", "type": {"type": "enum", "name": "BlobApiName", "symbols": API_NAMES}},
                {"name": "clientRequestId", "type": "string"},
                {"name": "requestId", "type": "string"},
                {"name": "etag", "type": "string"},
                {"name": "contentType", "type": "string"},
                {"name": "contentLength", "type": "long"},
                {"name": "blobType", "type": {"type": "enum", "name": "BlobType",
                                              "symbols": ["BlockBlob", "PageBlob", "AppendBlob"]}},
                {"name": "url", "type": "string"},
                {"name": "sequencer", "type": "string"},
                {"name": "blobTier", "type": ["null", {"type": "enum", "name": "AccessTier", "symbols": TIERS}],
                 "default": None},
            ]}},
    ]}


def record(n, e):
    return {
        "schemaVersion": 3,
        "topic": "/subscriptions/test/resourceGroups/test/providers/storage/storageAccounts/devstoreaccount1",
        "subject": e["subject"],
        "eventType": e["eventType"],
        "eventTime": e["eventTime"],
        "id": "%08x-0000-0000-0000-000000000000" % n,
        "data": {
            "api": e.get("api", "PutBlob"),
            "clientRequestId": "", "requestId": "",
            "etag": e["etag"],
            "contentType": "application/octet-stream",
            "contentLength": int(e["contentLength"]),
            "blobType": "BlockBlob",
            "url": "",
            "sequencer": "%032x" % n,
            "blobTier": e.get("blobTier"),
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--codec", default="null", choices=["null", "deflate"])
    parser.add_argument("--block", type=int, default=0)
    args = parser.parse_args()
    events = json.load(sys.stdin)
    schema = avro.schema.parse(json.dumps(SCHEMA))
    buffer = io.BytesIO()
    writer = avro.datafile.DataFileWriter(buffer, avro.io.DatumWriter(), schema, codec=args.codec)
    for n, e in enumerate(events):
        writer.append(record(n, e))
        if args.block and (n + 1) % args.block == 0:
            writer.sync()
    writer.flush()
    with open(args.out, "wb") as f:
        f.write(buffer.getvalue())


if __name__ == "__main__":
    main()
