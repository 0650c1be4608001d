#!/usr/bin/python3
"""Writes the seeds of the fuzz targets that are binary or too long to keep by hand, into
corpus/<target>/ beside this script:

    make_seeds.py [CHUNK_FOLDER]

The change-feed chunks of events (valid-*.avro) are copied from a folder written by the BlobTide
tests' write_chunks.py (python3-avro, so not byte-reproducible: its sync markers are random); without
CHUNK_FOLDER they are left as they are. The trace files the services wrote (trace_file/service-*.KVT)
are kept as they came. Every other seed comes out the same on every run.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def varint(value):
    v = ((value << 1) ^ (value >> 63)) & (2**64 - 1)
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def text(t):
    t = t.encode() if isinstance(t, str) else t
    return varint(len(t)) + t


SYNC = b"\xa5" * 16


def chunk(schema, count, payload, codec=None):
    """An Avro object container of one block, written by hand."""
    meta = [("avro.schema", schema)] + ([("avro.codec", codec)] if codec is not None else [])
    b = b"Obj\x01" + varint(len(meta))
    for k, v in meta:
        b += text(k) + text(v)
    return b + b"\x00" + SYNC + varint(count) + varint(len(payload)) + payload + SYNC


def avro_chunk(chunk_folder):
    # A block of 2^50 records of the schema "null": refused at once, not decoded for years.
    write("avro_chunk", "null-schema-2p50-records.avro", chunk('"null"', 2**50, b"", codec="null"))
    # One record whose text claims 1e9 bytes in a block of a few.
    one_text = '{"type":"record","name":"e","fields":[{"name":"subject","type":"string"}]}'
    write("avro_chunk", "text-claims-1e9-bytes.avro", chunk(one_text, 1, varint(10**9) + b"abc"))
    # The metadata map's count is INT64_MIN, whose negation overflows.
    write("avro_chunk", "metadata-count-int64-min.avro", b"Obj\x01" + varint(-2**63) + bytes(64))
    # A schema whose datums take no bytes, and one of no text at all.
    write("avro_chunk", "datums-of-no-bytes.avro",
          chunk('{"type":"record","name":"e","fields":[{"name":"a","type":"null"}]}', 2**50, b""))
    write("avro_chunk", "empty-schema.avro", chunk("", 1, b"\x00"))
    # Small records, valid: a text and a long.
    two = '{"type":"record","name":"e","fields":[{"name":"eventTime","type":"string"},{"name":"n","type":"long"}]}'
    payload = text("2026-12-15T14:00:00Z") + varint(5) + text("2026-12-15T14:00:01Z") + varint(-3)
    write("avro_chunk", "small-records.avro", chunk(two, 2, payload))
    if chunk_folder:
        for name in ("fields-null.avro", "fields-deflate.avro", "mixed.avro", "bare.avro"):
            shutil.copyfile(os.path.join(chunk_folder, name),
                            os.path.join(HERE, "corpus", "avro_chunk", "valid-" + name))


def cloudtrail_log():
    def record(name, key, bucket="photos", extra=""):
        return ('{"eventVersion":"1.08","eventTime":"2026-12-15T10:00:0%dZ","eventSource":"s3.amazonaws.com",'
                '"eventName":"%s","readOnly":false,"eventID":"id-%s","requestParameters":'
                '{"bucketName":"%s","key":"%s"}%s}' % (len(key) % 10, name, key, bucket, key, extra))
    valid = [record("PutObject", "a/b.txt"), record("DeleteObject", "c.txt"),
             record("CopyObject", "d.bin").replace('"key":"d.bin"}', '"key":"d.bin","x-amz-copy-source":"photos/d.bin"}'),
             record("RestoreObject", "e.bin"), record("GetObject", "f.bin").replace('"readOnly":false', '"readOnly":true')]
    write("cloudtrail_log", "valid.json", '{"Records":[' + ",".join(valid) + "]}")
    write("cloudtrail_log", "entries-not-objects.json",
          '{"Records":[' + valid[0] + ',"text",null,' + valid[1] + "]}")
    write("cloudtrail_log", "syntax-error-in-record.json",
          '{"Records":[' + record("DeleteObject", "g.txt", extra=',"x":[1,,2]') + "]}")
    write("cloudtrail_log", "thousands-of-empty.json", '{"Records":[' + "{}," * 3000 + "{}]}")
    # Nested just past the depth bound, and just within it; escapes, numbers and characters of
    # every UTF-8 length for the syntax check.
    write("cloudtrail_log", "nested-past-the-bound.json",
          '{"Records":[' + valid[1] + ',{"x":' + "[" * 126 + "1" + "]" * 126 + "}]}")
    write("cloudtrail_log", "nested-to-the-bound.json",
          '{"Records":[' + valid[1] + ',{"x":' + '{"a":' * 125 + "1" + "}" * 125 + "}]}")
    write("cloudtrail_log", "tokens.json",
          '{"R\\u0065cords":[{"eventName":"Put\\u004fbject","key":"caf\u00e9 \u20ac \U0001F600 \\ud83d\\ude00",'
          '"n":[-0,0.5e+3,1E-2,-12.25,true,false,null,"\\/\\b\\f\\n\\r\\t\\"\\\\"]}, [ ] , { } ]}')
    # Members named twice: the last occurrence counts, whole.
    write("cloudtrail_log", "names-twice.json",
          '{"Records":[' + record("PutObject", "a/b.txt", extra=',"requestParameters":{"bucketName":"photos"},'
                                  '"eventName":"CopyObject"') + "]}")
    write("cloudtrail_log", "delete-objects.json",
          '{"Records":[{"eventTime":"2026-12-15T10:00:00.123Z","eventName":"DeleteObjects","requestParameters":'
          '{"bucketName":"photos","delete":{"Object":[{"Key":"a"},{"Key":"b/c"}],"Quiet":true}}}],"Other":1}')


def docstore_json():
    write("docstore_json", "too-large.json", "1" + "0" * 400 + "e-10")
    write("docstore_json", "too-small.json", "0." + "0" * 400 + "1")
    write("docstore_json", "nested-200000.json", "[" * 200000 + "]" * 200000)
    write("docstore_json", "document.json",
          '{"id":"a\\u00e9b","pk":"p","n":[1,-2,3.5,1e300,-0.0,18446744073709551615,-9223372036854775808],'
          '"o":{"t":true,"f":false,"z":null,"s":"\\ud83d\\ude00\\n"},"_etag":"x"}')
    write("docstore_json", "document-integer-key.json", '\ufeff{"id":"b","pk":42,"id":"c"} ')
    write("docstore_json", "nested-256.json", '{"id":"d","pk":"q","a":' + "[" * 255 + "]" * 255 + "}")
    # A NUL ends the text for both readers: what follows it, nested however deep, is not read.
    write("docstore_json", "nul-then-nesting.json", b"1000\x00" + b"[" * 300)


def base64_data():
    write("base64_data", "nul-then-text.txt", b"QUJD\x00!!!")
    write("base64_data", "five-bytes.txt", "QUJDREU=")
    write("base64_data", "nul-padded.txt", b"QUJD\x00\x00")
    write("base64_data", "lines.txt", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\nd3h5ejAxMjM0NTY3ODk=\r\n")
    write("base64_data", "not-base64.txt", "QU*D\xe9")


def http_date():
    write("http_date", "rfc1123.txt", "Tue, 15 Dec 2026 04:36:51 GMT")
    write("http_date", "first-day.txt", "Mon, 01 Jan 1601 00:00:00 GMT")
    write("http_date", "last-day.txt", "Fri, 31 Dec 9999 23:59:59 GMT")
    write("http_date", "year-int-min.txt", "Tue, 15 Dec -2147483648 04:36:51 GMT")
    write("http_date", "leap-second.txt", "Sat, 31 Dec 2016 23:59:60 GMT")
    write("http_date", "garbage.txt", "Tue, 99 Foo 20x6 4:3:1 UTC")


def plain_coded(block):
    """A coded trace block in the plainest code its layout allows: every byte value has the 8-bit
    code equal to itself (4 bits write the length 8), so the data follows the table as it is."""
    bits, out = [], bytearray()

    def put(value, count):
        bits.extend((value >> i) & 1 for i in range(count))

    put(4, 8)
    for value in range(256):
        put(8, 4)
        put(value, 8)
    put(len(block), 32)
    for i in range(0, len(bits), 8):
        out.append(sum(bit << k for k, bit in enumerate(bits[i:i + 8])))
    return bytes(out) + bytes(block)


def trace_block(records, ids):
    """records: (message index, source index, time bytes, time delta, packed arguments)."""
    body = bytearray(2)
    for index, source, time_bytes, delta, args in records:
        lengths = len(args) | ((time_bytes - 1) << 13)
        body += bytes([index, source]) + lengths.to_bytes(2, "little") + delta.to_bytes(time_bytes, "little") + args
    body[0:2] = len(body).to_bytes(2, "little")
    return bytes(body) + b"".join(i.to_bytes(4, "little") for i in ids)


def trace_file(texts, blocks):
    out = bytes([len(texts)]) + b"".join(bytes([len(t)]) + t for t in texts)
    return out + b"".join(first.to_bytes(8, "little") + plain_coded(block) for first, block in blocks)


def trace_file_seeds():
    t0 = 1797356448944  # 2026-12-15T17:40:48.944Z
    args = (b"\x03" + b"\x04\xff" + b"\x13" + bytes(range(1, 8)) + b"\x80" + b"\x14" + bytes(6) + b"\xf8\x3f" +
            b"\x01\x00\x03a\xe9c" + b"\x02\x00\x02\x2c\x67\x3d\xd8" + b"\x00")
    first = trace_block([(0, 0, 6, t0, b""), (1, 1, 1, 5, args), (0, 2, 8, 2**64 - 1000, b"")], [0x10000, 0xC0010001])
    second = trace_block([(0, 1, 6, t0 + 1, b"\x0c\x07")], [0x203E8])
    header = [b"Main", b"Other", b"", b"ServiceName::KVTest"]
    write("trace_file", "two-blocks.KVT", trace_file(header, [(10, first), (40, second)]))
    write("trace_file", "header-only.KVT", trace_file(header, []))


if __name__ == "__main__":
    avro_chunk(sys.argv[1] if len(sys.argv) > 1 else None)
    cloudtrail_log()
    docstore_json()
    base64_data()
    http_date()
    trace_file_seeds()
