#!/usr/bin/python3
# Writes FILES gzip CloudTrail log objects of RECORDS records each into FOLDER: management and
# data events as CloudTrail writes them (most of them reads and calls that change no object, some
# writes, copies, restores and deletes of objects, a few about the log bucket itself).
#   write_logs.py FOLDER FILES RECORDS LOG_BUCKET
import gzip, json, os, random, sys, uuid

folder, files, per_file, log_bucket = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = random.Random(17)
os.makedirs(folder, exist_ok=True)
names = (["GetObject"] * 40 + ["HeadObject"] * 15 + ["ListObjects"] * 8 + ["AssumeRole"] * 10 +
         ["DescribeInstances"] * 7 + ["PutObject"] * 8 + ["CompleteMultipartUpload"] * 2 +
         ["CopyObject"] * 3 + ["DeleteObject"] * 4 + ["DeleteObjects"] * 1 + ["RestoreObject"] * 1 +
         ["PutBucketTagging"] * 1)
buckets = ["media-archive", "scans-2024", "project-x", log_bucket]

def record(i):
    name = rng.choice(names)
    bucket = rng.choice(buckets)
    key = "dir%d/sub/file-%06d.dat" % (rng.randrange(50), rng.randrange(1000000))
    params = {"bucketName": bucket, "Host": bucket + ".s3.eu-west-1.amazonaws.com", "key": key}
    if name == "CopyObject":
        params["x-amz-copy-source"] = bucket + "/" + (key if rng.random() < 0.5 else key + ".src")
        params["x-amz-storage-class"] = "GLACIER"
    if name == "DeleteObjects":
        del params["key"]
        params["delete"] = {"Object": [{"Key": key}], "xmlns": "http://s3.amazonaws.com/doc/2006-03-01/"}
    source = "s3.amazonaws.com"
    if name in ("AssumeRole", "DescribeInstances"):
        source = "sts.amazonaws.com" if name == "AssumeRole" else "ec2.amazonaws.com"
        params = {"roleArn": "arn:aws:iam::111122223333:role/r%d" % rng.randrange(9), "durationSeconds": 3600}
    return {
        "eventVersion": "1.09",
        "userIdentity": {"type": "AssumedRole", "principalId": "AROAEXAMPLE:session",
                         "arn": "arn:aws:sts::111122223333:assumed-role/app/session",
                         "accountId": "111122223333", "accessKeyId": "ASIAEXAMPLE",
                         "sessionContext": {"attributes": {"creationDate": "2024-10-28T11:00:00Z",
                                                           "mfaAuthenticated": "false"}}},
        "eventTime": "2024-10-28T12:%02d:%02dZ" % (i // 60 % 60, i % 60),
        "eventSource": source, "eventName": name, "awsRegion": "eu-west-1",
        "sourceIPAddress": "203.0.113.%d" % rng.randrange(255),
        "userAgent": "[aws-sdk-java/1.12.500 Linux/5.10 OpenJDK_64-Bit_Server_VM/17.0.8]",
        "requestParameters": params,
        "responseElements": None,
        "additionalEventData": {"SignatureVersion": "SigV4", "CipherSuite": "TLS_AES_128_GCM_SHA256",
                                "bytesTransferredIn": 0, "AuthenticationMethod": "AuthHeader",
                                "x-amz-id-2": "EXAMPLE" * 8, "bytesTransferredOut": rng.randrange(1 << 20)},
        "requestID": uuid.UUID(int=rng.getrandbits(128)).hex.upper()[:16],
        "eventID": str(uuid.UUID(int=rng.getrandbits(128))),
        "readOnly": name in ("GetObject", "HeadObject", "ListObjects", "DescribeInstances"),
        "resources": [{"type": "AWS::S3::Object", "ARN": "arn:aws:s3:::%s/%s" % (bucket, key)},
                      {"accountId": "111122223333", "type": "AWS::S3::Bucket", "ARN": "arn:aws:s3:::" + bucket}],
        "eventType": "AwsApiCall", "managementEvent": False, "recipientAccountId": "111122223333",
        "eventCategory": "Data",
        "tlsDetails": {"tlsVersion": "TLSv1.3", "cipherSuite": "TLS_AES_128_GCM_SHA256",
                       "clientProvidedHostHeader": bucket + ".s3.eu-west-1.amazonaws.com"},
    }

n = 0
for f in range(files):
    records = [record(n + i) for i in range(per_file)]
    n += per_file
    path = os.path.join(folder, "111122223333_CloudTrail_eu-west-1_20241028T12%02dZ_%06d.json.gz" % (f % 60, f))
    with gzip.open(path, "wb") as out:
        out.write(json.dumps({"Records": records}, separators=(",", ":")).encode())
