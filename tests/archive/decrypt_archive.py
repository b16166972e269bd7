"""Independent reader of the encrypted run archive, written from its byte
layout: header "TARNENC1" + salt(16) + nonce prefix(8); frames of
length(4, big-endian) + AES-256-GCM ciphertext + tag(16), nonce = prefix +
frame number, associated data = header + frame number + length field; an
empty end frame closes the file. Key: Argon2id(password, salt, t=3,
m=64 MiB, p=1, 32 bytes). Prints "size sha256 name" per tar entry."""
import hashlib
import io
import struct
import sys
import tarfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def decrypt(path, password):
    data = open(path, "rb").read()
    header = data[:32]
    if header[:8] != b"TARNENC1":
        raise SystemExit("not an archive")
    salt, prefix = header[8:24], header[24:32]
    key = hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=1,
                          hash_len=32, type=Type.ID, version=19)
    gcm = AESGCM(key)
    at, number, plain = 32, 0, bytearray()
    while True:
        length_field = data[at:at + 4]
        (length,) = struct.unpack(">I", length_field)
        body = data[at + 4:at + 4 + length + 16]
        nonce = prefix + struct.pack(">I", number)
        plain += gcm.decrypt(nonce, body, header + struct.pack(">I", number) + length_field)
        at += 4 + length + 16
        number += 1
        if length == 0:
            if at != len(data):
                raise SystemExit("trailing data")
            return bytes(plain)


def main():
    plain = decrypt(sys.argv[1], sys.argv[2])
    with tarfile.open(fileobj=io.BytesIO(plain), mode="r:") as tar:
        for member in tar:
            if not member.isfile():
                raise SystemExit("unexpected entry type: " + member.name)
            content = tar.extractfile(member).read()
            print(member.size, hashlib.sha256(content).hexdigest(), member.name)


if __name__ == "__main__":
    main()
