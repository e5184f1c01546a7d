#!/usr/bin/env python3
"""Independent derivation of the root key, the MAC key and a work-key MAC from fixed inputs.

Prints the constants that rootkey_test.cc checks LoadRootKey and HmacHash against.
"""
import hashlib
import hmac

COMPONENT3 = ("0123456789ABCDEF" * 16).encode()
CASES = [
    # a.txt, b.txt, c.txt, d.txt (hexadecimal texts)
    ("00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100a5a5a5a5",
     "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", "a1b2c3d4e5f60718293a4b5c6d7e8f90"),
    ("ab" * 300, "CD" * 280, "01" * 8, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"),
]
WORK_KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

for a, b, c, d in CASES:
    k1, k2, mac, salt = (bytes.fromhex(x) for x in (a, b, c, d))
    n = min(len(k1), len(k2), len(COMPONENT3))
    password = bytes(k1[i] ^ k2[i] ^ COMPONENT3[i] for i in range(n))
    root = hashlib.pbkdf2_hmac("sha256", password, salt, 10000, 32)
    mac_key = hashlib.pbkdf2_hmac("sha256", bytes(32), mac, 10000, 32)
    print(root.hex(), mac_key.hex(),
          hmac.new(mac_key, WORK_KEY.encode(), hashlib.sha256).hexdigest())
