#!/usr/bin/python3
"""Independent checks of zelk signatures, for the tests.

  verify_tool.py revocations FILE
      verifies every revocation in FILE (revocations.json) and prints one line
      "<revoked> <replacement>" per message; exits 1 at the first bad one
  verify_tool.py enroll OWNER_JSON CHALLENGE NONCE EXPIRES_MS PLATFORM EXTERNAL_ID SIG_HEX
      rebuilds the signed challenge bytes and verifies SIG_HEX with the active owner key
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(raw):
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def fingerprint(pub):
    return "zelk1" + b58(hashlib.sha256(pub).digest()[:20])


def revocations(path):
    doc = json.load(open(path))
    msgs = doc["revocations"]
    msgs = msgs.values() if isinstance(msgs, dict) else msgs
    for m in msgs:
        pub = base64.b64decode(m["replacementPubkeyB64"])
        assert fingerprint(pub) == m["replacementKeyFp"], "replacement fingerprint"
        payload = "|".join(["zelk/owner-key-revocation/v1", m["ownerId"], m["revokedKeyFp"],
                            m["replacementPubkeyB64"], m["ts"]]).encode()
        Ed25519PublicKey.from_public_bytes(pub).verify(base64.b64decode(m["signature"]), payload)
        print(m["revokedKeyFp"], m["replacementKeyFp"])


def field(b):
    return struct.pack(">I", len(b)) + b


def enroll(owner_json, challenge, nonce, expires, platform, external, sig_hex):
    raw = base64.b64decode(json.load(open(owner_json))["active"]["privateKeyBase64"])
    msg = (field(challenge.encode()) + field(nonce.encode()) +
           field(struct.pack(">Q", int(expires))) + field(platform.encode()) +
           field(external.encode()))
    Ed25519PublicKey.from_public_bytes(raw[32:]).verify(bytes.fromhex(sig_hex), msg)
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "revocations":
        revocations(sys.argv[2])
    elif sys.argv[1] == "enroll":
        enroll(*sys.argv[2:9])
