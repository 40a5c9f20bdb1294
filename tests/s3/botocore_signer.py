"""Signs one request with botocore's SigV4 signer, for comparison with the C++ signer.

Reads one JSON object on stdin: {mode: "header"|"query", method, url, headers: [[name, value]...],
access_key, secret_key, token, region, service, timestamp: "YYYYMMDDTHHMMSSZ", payload_hash, expires}.
Writes one JSON object: {"signature": hex} for header mode, {"url": presigned url} for query mode.
"""
import json
import sys

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
credentials = Credentials(spec["access_key"], spec["secret_key"], spec.get("token") or None)
request = AWSRequest(method=spec["method"], url=spec["url"], headers=dict(spec.get("headers", [])))
request.context["timestamp"] = spec["timestamp"]
if spec["mode"] == "header":
    auth = S3SigV4Auth(credentials, spec["service"], spec["region"])
    request.headers["X-Amz-Content-SHA256"] = spec["payload_hash"]
    canonical = auth.canonical_request(request)
    print(json.dumps({"signature": auth.signature(auth.string_to_sign(request, canonical), request)}))
else:
    auth = S3SigV4QueryAuth(credentials, spec["service"], spec["region"], expires=spec["expires"])
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    auth._inject_signature_to_request(request, signature)
    print(json.dumps({"url": request.url}))
