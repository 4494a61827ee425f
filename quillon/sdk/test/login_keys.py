#!/usr/bin/python3
"""Key and IV of a stored login file, derived here with hashlib alone so the
SDK's derivation is checked against a second implementation.

usage: login_keys.py CLIENT_ID BLOB_HEX DEVICE_ID [USER_ID]
prints "KEY_HEX IV_HEX"; with USER_ID the refresh-token keys."""
import hashlib
import struct
import sys


def sha(data):
    return hashlib.sha256(data).digest()


client_id = sys.argv[1].encode()
blob = bytes.fromhex(sys.argv[2])
device = sys.argv[3].encode()
m = bytes(b ^ c for b, c in zip(blob[289:321], client_id[:32]))
h = sha(m)
for _ in range(500):
    m = sha(h)
    h = sha(m)
key = h[::-1]
if len(sys.argv) > 4:
    a = sha(struct.pack("<q", int(sys.argv[4])))
    b = sha(device)
else:
    a = sha(device[:10])
    b = sha(device[10:20])
iv = bytes(x ^ y for x, y in zip(a[16:32], b[16:32]))[::-1]
print(key.hex(), iv.hex())
