#!/usr/bin/python3
"""Writes change-feed chunks (Avro object container files) with the python3-avro library, as the
storage service publishes them, so that the chunk reader is tried against bytes it did not make.

    write_chunks.py PLAN.json FOLDER

The plan is a list of chunks, written below FOLDER:
    {"path": "...", "codec": "null" | "deflate", "schema": "event" | "union" | "no-etag" | "bare",
     "blocks": [[datum, ...], ...]}          (each inner list ends one block), or
     "events": N, "block": M                  (N generated events, M to a block)
"blocks" may name a list of blocks given once in the plan as {"name": ..., "blocks": [...]}.
A datum is an object with any of "subject", "eventType", "eventTime", "etag", "contentLength",
"api" and "blobTier" (the rest of the event takes plain values; "api" and "blobTier" may be null),
or a text, which is written as the text branch of the "union" schema: a datum that is not a record.

Scripts that upload chunks import chunk_bytes(blocks, codec, kind) for the bytes of one chunk.
"""
import copy
import io
import json
import os
import sys

import avro.datafile
import avro.io
import avro.schema

EVENT_TYPES = ["UnspecifiedEventType", "BlobCreated", "BlobDeleted", "BlobPropertiesUpdated",
               "BlobSnapshotCreated", "Control", "BlobTierChanged", "BlobAsyncOperationInitiated",
               "BlobMetadataUpdated", "RestorePointMarkerCreated"]
APIS = ["UnspecifiedApi", "PutBlob", "PutBlockList", "CopyBlob", "DeleteBlob", "AbortCopyBlob",
        "SetBlobProperties", "SetBlobMetadata", "SetBlobTags", "SnapshotBlob", "UndeleteBlob",
        "SetBlobTier", "AppendBlock", "FlushWithClose"]

# The event record of the change feed as the storage service documents it (schema version 4).
EVENT = {
    "type": "record", "name": "BlobChangeEvent", "namespace": "com.microsoft.storage.blob",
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
                {"name": "api", "type": ["null", {"type": "enum", "name": "BlobOperationName", "symbols": APIS}]},
                {"name": "clientRequestId", "type": "string"},
                {"name": "requestId", "type": "string"},
                {"name": "etag", "type": "string"},
                {"name": "contentType", "type": "string"},
                {"name": "contentLength", "type": "long"},
                {"name": "blobType", "type": {"type": "enum", "name": "BlobType",
                                              "symbols": ["BlockBlob", "PageBlob", "AppendBlob"]}},
                {"name": "blobVersion", "type": ["null", "string"], "default": None},
                {"name": "containerVersion", "type": ["null", "string"], "default": None},
                {"name": "blobTier", "type": ["null", {"type": "enum", "name": "AccessTier",
                                                        "symbols": ["Hot", "Cool", "Cold", "Archive"]}],
                 "default": None},
                {"name": "url", "type": "string"},
                {"name": "sequencer", "type": "string"},
                {"name": "previousInfo", "type": ["null", {"type": "map", "values": "string"}], "default": None},
                {"name": "snapshot", "type": ["null", "string"], "default": None},
                {"name": "blobPropertiesUpdated", "type": ["null", {"type": "map", "values": {
                    "type": "record", "name": "UpdatedBlobProperties", "fields": [
                        {"name": "previous", "type": "string"}, {"name": "current", "type": "string"}]}}],
                 "default": None},
                {"name": "storageDiagnostics", "type": {"type": "map", "values": "string"}},
            ]}},
        {"name": "dataVersion", "type": "string"},
        {"name": "metadataVersion", "type": "string"},
    ]}


def schema_of(kind):
    event = copy.deepcopy(EVENT)
    data = event["fields"][6]["type"]["fields"]
    if kind == "union":
        return ["string", event]
    if kind == "no-etag":
        data[:] = [f for f in data if f["name"] != "etag"]
    elif kind == "bare":  # neither "api" nor "blobTier" in the schema
        data[:] = [f for f in data if f["name"] not in ("api", "blobTier")]
    return event


def datum(fields, n, kind):
    if isinstance(fields, str):
        return fields
    subject = fields.get("subject", "/blobServices/default/containers/box/blobs/file%d.bin" % n)
    data = {
        "api": fields.get("api", "PutBlob"),
        "clientRequestId": "c-%d" % n, "requestId": "r-%d" % n,
        "etag": fields.get("etag", "0x8DC%012X" % n),
        "contentType": "application/octet-stream",
        "contentLength": fields.get("contentLength", 1000 + n),
        "blobType": "BlockBlob",
        "blobTier": fields.get("blobTier"),
        "url": "https://account.blob.core.windows.net" + subject,
        "sequencer": "%032X" % n,
        "storageDiagnostics": {"bid": "b-%d" % n, "seq": "(%d,-1)" % n, "sid": "s"},
    }
    if kind == "no-etag":
        del data["etag"]
    if kind == "bare":
        del data["api"], data["blobTier"]
    return {
        "schemaVersion": 4,
        "topic": "/subscriptions/s/resourceGroups/g/providers/Microsoft.Storage/storageAccounts/account",
        "subject": subject,
        "eventType": fields.get("eventType", "BlobCreated"),
        "eventTime": fields.get("eventTime", "2026-12-15T14:%02d:%02d.%07dZ" % (n // 60 % 60, n % 60, n)),
        "id": "%08x-0000-0000-0000-000000000000" % n,
        "data": data,
        "dataVersion": "", "metadataVersion": "1",
    }


def chunk_bytes(blocks, codec="null", kind="event"):
    """The bytes of one chunk: blocks is a list of lists of datums (see above). Other scripts (the
    change-feed fixtures that upload chunks) import this."""
    schema = avro.schema.parse(json.dumps(schema_of(kind)))
    out = io.BytesIO()
    writer = avro.datafile.DataFileWriter(out, avro.io.DatumWriter(), schema, codec=codec)
    n = 0
    for block in blocks:
        for fields in block:
            writer.append(datum(fields, n, kind))
            n += 1
        writer.sync()  # ends the block
    writer.flush()
    data = out.getvalue()
    writer.close()
    return data


def write(chunk, folder, named):
    blocks = chunk.get("blocks")
    if isinstance(blocks, str):
        blocks = named[blocks]
    if blocks is None:
        per, total = chunk.get("block", 100), chunk["events"]
        blocks = [[{}] * min(per, total - i) for i in range(0, total, per)]
    data = chunk_bytes(blocks, chunk.get("codec", "null"), chunk.get("schema", "event"))
    with open(os.path.join(folder, chunk["path"]), "wb") as f:
        f.write(data)


if __name__ == "__main__":
    plan = json.load(open(sys.argv[1], encoding="utf-8"))
    named = {c["name"]: c["blocks"] for c in plan if "name" in c}
    os.makedirs(sys.argv[2], exist_ok=True)
    for chunk in plan:
        if "path" in chunk:
            write(chunk, sys.argv[2], named)
