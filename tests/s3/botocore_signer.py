"""Signs one request with botocore's SigV4 signer, for comparison with the C++ signer.

Reads a JSON array on stdin, one object per request: {mode: "header"|"query", method, url, headers: [[name, value]...],
access_key, secret_key, token, region, service, timestamp: "YYYYMMDDTHHMMSSZ", payload_hash, expires}.
Writes a JSON array of texts in the same order: the hex signature (header mode) or the presigned URL (query mode).
"""
import json
import sys

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(spec):
    credentials = Credentials(spec["access_key"], spec["secret_key"], spec.get("token") or None)
    request = AWSRequest(method=spec["method"], url=spec["url"], headers=dict(spec.get("headers", [])))
    request.context["timestamp"] = spec["timestamp"]
    if spec["mode"] == "header":
        auth = S3SigV4Auth(credentials, spec["service"], spec["region"])
        request.headers["X-Amz-Content-SHA256"] = spec["payload_hash"]
        canonical = auth.canonical_request(request)
        return auth.signature(auth.string_to_sign(request, canonical), request)
    auth = S3SigV4QueryAuth(credentials, spec["service"], spec["region"], expires=spec["expires"])
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    auth._inject_signature_to_request(request, signature)
    return request.url


print(json.dumps([sign(spec) for spec in json.load(sys.stdin)]))
