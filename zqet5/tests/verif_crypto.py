#!/usr/bin/python3
"""Independent reference for the ETEBAC 5 card cryptography, written from the
public standards (FIPS 46-3/81 DES and CBC, ISO/IEC 9797-1 MAC algorithm 1,
ISO/IEC 10118-2 MDC-2, FIPS 180-1 SHA-1, raw RSA) with python3-cryptography.

Reads lines "operation hex-argument..." on standard input and writes one
line of hexadecimal result per line. Operations:
  cbc KEY IV DATA      DES (8-byte key) or two-key triple DES (16 bytes) in
                       CBC, data padded with zeros and the pad count
  decbc KEY IV DATA    the mirror, padding removed
  mac KEY IV DATA      DES CBC MAC, zero padding of a partial last block
  mdc2 DATA            MDC-2 over DES, zero padding, no length
  sha1 DATA
  rsa MOD EXP DATA     DATA ^ EXP mod MOD, 128 bytes big-endian
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def des_ecb(key, block, decrypt=False):
    c = Cipher(algorithms.TripleDES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(block) + op.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cbc(key, iv, data):
    r = 8 - len(data) % 8
    data = data + bytes(r - 1) + bytes([r])
    out, prev = b"", iv
    for i in range(0, len(data), 8):
        prev = des_ecb(key, xor(data[i:i + 8], prev))
        out += prev
    return out


def decbc(key, iv, data):
    out, prev = b"", iv
    for i in range(0, len(data), 8):
        blk = data[i:i + 8]
        out += xor(des_ecb(key, blk, True), prev)
        prev = blk
    return out[:-out[-1]]


def mac(key, iv, data):
    if len(data) % 8:
        data += bytes(8 - len(data) % 8)
    prev = iv
    for i in range(0, len(data), 8):
        prev = des_ecb(key, xor(data[i:i + 8], prev))
    return prev


def mdc2(data):
    h1, h2 = b"\x52" * 8, b"\x25" * 8
    if len(data) % 8:
        data += bytes(8 - len(data) % 8)
    for i in range(0, len(data), 8):
        x = data[i:i + 8]
        k1 = bytes([(h1[0] & 0x9F) | 0x40]) + h1[1:]
        k2 = bytes([(h2[0] & 0x9F) | 0x20]) + h2[1:]
        v = xor(des_ecb(k1, x), x)
        w = xor(des_ecb(k2, x), x)
        h1, h2 = v[:4] + w[4:], w[:4] + v[4:]
    return h1 + h2


def rsa(mod, exp, data):
    return pow(int.from_bytes(data, "big"), int.from_bytes(exp, "big"),
               int.from_bytes(mod, "big")).to_bytes(128, "big")


OPS = {"cbc": cbc, "decbc": decbc, "mac": mac, "mdc2": mdc2,
       "sha1": lambda d: hashlib.sha1(d).digest(), "rsa": rsa}

if __name__ == "__main__":
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        args = [bytes.fromhex(p if p != "-" else "") for p in parts[1:]]
        print(OPS[parts[0]](*args).hex().upper(), flush=True)
