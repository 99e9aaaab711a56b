#!/usr/bin/python3
"""An independent reader and writer of zelk backup files, for the tests.

  backup_tool.py open FILE PASSPHRASE   prints the envelope JSON of FILE
  backup_tool.py vector FILE            writes the fixed test vector to FILE and prints
                                        the agent peer id and the owner id it carries

Layout: b"ZELK\\0BK", version 1, 32-byte salt, 12-byte nonce, AES-256-GCM ciphertext and
16-byte tag; key = scrypt(passphrase, salt, N=2^17, r=8, p=1, 32 bytes).
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

MAGIC = b"ZELK\x00BK"
VECTOR_PASSPHRASE = "vector passphrase 1"
VECTOR_SALT = bytes(range(0x40, 0x60))
VECTOR_NONCE = bytes(range(0xA0, 0xAC))
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def key(passphrase, salt):
    return hashlib.scrypt(passphrase.encode(), salt=salt, n=2**17, r=8, p=1,
                          maxmem=2**28, dklen=32)


def open_file(path, passphrase):
    data = open(path, "rb").read()
    assert data[:7] == MAGIC and data[7] == 1, "bad header"
    salt, nonce = data[8:40], data[40:52]
    return AESGCM(key(passphrase, salt)).decrypt(nonce, data[52:], None).decode()


def b58(raw):
    n = int.from_bytes(raw, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = B58[r] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def pair(seed):
    sk = Ed25519PrivateKey.from_private_bytes(seed)
    pub = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(seed + pub).decode(), pub


def peer_id(pub):
    return b58(b"\x00\x24\x08\x01\x12\x20" + pub)


def fingerprint(pub):
    return "zelk1" + b58(hashlib.sha256(pub).digest()[:20])


def vector(path):
    agent_text, agent_pub = pair(bytes(range(1, 33)))
    owner_text, owner_pub = pair(bytes(range(101, 133)))
    created = "2026-01-02T03:04:05+00:00"
    agent = {"version": 1, "keyType": "Ed25519", "privateKeyBase64": agent_text,
             "peerId": peer_id(agent_pub), "createdAt": created}
    fp = fingerprint(owner_pub)
    owner = {"version": 3, "ownerId": fp,
             "active": {"fingerprint": fp, "privateKeyBase64": owner_text, "createdAt": created,
                        "derivationPath": "m/44'/9999'/0'/0'/0'"},
             "history": []}
    files = {"agent.json": json.dumps(agent, indent=2), "owner.json": json.dumps(owner, indent=2),
             "config.json": "{\"apiPort\": 1}\n"}
    envelope = {"version": 1, "exportedAt": created, "hostname": "vector-host",
                "files": dict(sorted(files.items()))}
    plain = json.dumps(envelope, separators=(",", ":"), ensure_ascii=False).encode()
    sealed = AESGCM(key(VECTOR_PASSPHRASE, VECTOR_SALT)).encrypt(VECTOR_NONCE, plain, None)
    with open(path, "wb") as f:
        f.write(MAGIC + b"\x01" + VECTOR_SALT + VECTOR_NONCE + sealed)
    print(peer_id(agent_pub))
    print(fp)


if __name__ == "__main__":
    if sys.argv[1] == "open":
        sys.stdout.write(open_file(sys.argv[2], sys.argv[3]))
    elif sys.argv[1] == "vector":
        vector(sys.argv[2])
