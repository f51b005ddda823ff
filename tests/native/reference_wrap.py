"""An independent implementation of the recordings-key wrapping, on Python's
cryptography package: the tests check that both sides agree byte for byte.

    reference_wrap.py unwrap KEY_FILE WRAPPED_HEX  -> prints the secret in hex
    reference_wrap.py wrap KEY_FILE SECRET_HEX     -> prints wrapped bytes in hex
KEY_FILE holds the P-256 private key in DER, as the file store keeps it.
"""
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SALT = b"qwb-frame-sealing-lbl"


def aes_key(private_key, peer_public, info):
    shared = private_key.exchange(ec.ECDH(), peer_public)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(shared)


def main():
    mode, key_file, data = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
    with open(key_file, "rb") as f:
        own = serialization.load_der_private_key(f.read(), password=None)
    if mode == "unwrap":
        point = data[:65]
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        key = aes_key(own, peer, point)
        secret = AESGCM(key).decrypt(data[65:77], data[77:], None)
        print(secret.hex())
    else:
        ephemeral = ec.generate_private_key(ec.SECP256R1())
        point = ephemeral.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        key = aes_key(ephemeral, own.public_key(), point)
        nonce = os.urandom(12)
        print((point + nonce + AESGCM(key).encrypt(nonce, data, None)).hex())


main()
