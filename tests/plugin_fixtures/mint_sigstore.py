#!/usr/bin/python3
"""A private Sigstore instance for tests: a Fulcio-like CA with an intermediate, a certificate
transparency log, a Rekor-like log (P-256, with signed checkpoints and signed entry timestamps)
and an RFC 3161 timestamp authority, and the bundles they would hand a signer. Nothing here talks
to a network; the keys live in the authority directory. Needs Debian's python3-cryptography.

usage:
  mint_sigstore.py authority DIR [--now EPOCH]
      Writes the keys and certificates to DIR and the trusted root to DIR/trusted_root.json.
  mint_sigstore.py bundle DIR ARTIFACT OUT [--now EPOCH] [--version 0.1|0.2|0.3] [--case NAME]
                   [--identity TEXT] [--issuer URL]
      Signs the bytes of ARTIFACT as a blob and writes the Sigstore bundle to OUT. A case other
      than "ok" bends one thing (see CASES); a case that needs its own trusted root writes it to
      OUT with ".root.json" in place of ".json".
  mint_sigstore.py cases DIR ARTIFACT OUTDIR [--now EPOCH]
      Writes OUTDIR/NAME.json for every case (NAME.root.json beside it where the case needs a
      root of its own) and prints the case names.

The identity and issuer default to $MINT_IDENTITY and $MINT_ISSUER, else
"signer@example.test" and "https://issuer.example.test".
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

OID_SCT_LIST = "1.3.6.1.4.1.11129.2.4.2"
OID_FULCIO_ISSUER_V1 = "1.3.6.1.4.1.57264.1.1"
OID_FULCIO_ISSUER_V2 = "1.3.6.1.4.1.57264.1.8"
REKOR_ORIGIN = "rekor.mint.example"
TREE_SIZE = 7
LOG_INDEX = 5

# case name -> bundle version; the cases of the verifier's table.
CASES = {
    "ok-0.1": "0.1", "ok-0.2": "0.2", "ok-0.3": "0.3", "ok-0.3-tsa": "0.3",
    "chain-intermediate": "0.2", "chain-in-0.3": "0.3", "public-key": "0.3", "dsse-content": "0.3",
    "other-bytes": "0.3", "no-eku": "0.3", "sct-unknown-first": "0.3", "sct-both-bad": "0.3",
    "future-61": "0.3", "future-60": "0.3", "tsa-earlier-outside": "0.3", "tsa-earlier-inside": "0.3",
    "no-time-evidence": "0.3", "dsse-entry": "0.3", "ed25519-entry": "0.3", "ed25519-root-p256-entry": "0.3",
    "bad-inclusion-path": "0.3", "checkpoint-unknown-key": "0.3", "entry-other-digest": "0.3",
    "tsa-bad-imprint": "0.3",
}
MEDIA_TYPES = {
    "0.1": "application/vnd.dev.sigstore.bundle+json;version=0.1",
    "0.2": "application/vnd.dev.sigstore.bundle+json;version=0.2",
    "0.3": "application/vnd.dev.sigstore.bundle.v0.3+json",
}


def b64(data):
    return base64.b64encode(data).decode()


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def utc(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).replace(tzinfo=None)


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


# ---- DER, for the RFC 3161 response, which the library does not build ----------------------------

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def der_set(*items):
    return tlv(0x31, b"".join(sorted(items)))


def der_int(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def der_oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    body = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


def der_octets(b):
    return tlv(0x04, b)


def der_utf8(s):
    return tlv(0x0C, s.encode())


def der_gentime(t):
    return tlv(0x18, datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ").encode())


SHA256_ALG = seq(der_oid("2.16.840.1.101.3.4.2.1"))
ECDSA_SHA256_ALG = seq(der_oid("1.2.840.10045.4.3.2"))


# ---- the authority -------------------------------------------------------------------------------

def name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "ostrawind-mint"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def ca_cert(subject, key, issuer, issuer_key, now, path_length=None):
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(utc(now - 86400)).not_valid_after(utc(now + 10 * 365 * 86400))
            .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(issuer_key, hashes.SHA384()))


def save_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def save_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_authority(d, now):
    os.makedirs(d, exist_ok=True)
    keys = {
        "fulcio-root": ec.generate_private_key(ec.SECP384R1()),
        "fulcio-intermediate": ec.generate_private_key(ec.SECP384R1()),
        "ctlog": ec.generate_private_key(ec.SECP256R1()),
        "ctlog-other": ec.generate_private_key(ec.SECP256R1()),
        "rekor": ec.generate_private_key(ec.SECP256R1()),
        "rekor-other": ec.generate_private_key(ec.SECP256R1()),
        "rekor-ed25519": ed25519.Ed25519PrivateKey.generate(),
        "tsa-root": ec.generate_private_key(ec.SECP384R1()),
        "tsa-leaf": ec.generate_private_key(ec.SECP256R1()),
    }
    for k, v in keys.items():
        save_key(os.path.join(d, k + ".key.pem"), v)
    root = ca_cert(name("mint fulcio root"), keys["fulcio-root"], name("mint fulcio root"), keys["fulcio-root"], now, 1)
    inter = ca_cert(name("mint fulcio intermediate"), keys["fulcio-intermediate"], root.subject, keys["fulcio-root"],
                    now, 0)
    tsa_root = ca_cert(name("mint tsa root"), keys["tsa-root"], name("mint tsa root"), keys["tsa-root"], now)
    tsa_leaf = (x509.CertificateBuilder().subject_name(name("mint tsa")).issuer_name(tsa_root.subject)
                .public_key(keys["tsa-leaf"].public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(utc(now - 86400)).not_valid_after(utc(now + 10 * 365 * 86400))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), critical=True)
                .sign(keys["tsa-root"], hashes.SHA384()))
    for n, c in (("fulcio-root", root), ("fulcio-intermediate", inter), ("tsa-root", tsa_root), ("tsa-leaf", tsa_leaf)):
        save_cert(os.path.join(d, n + ".cert.pem"), c)
    with open(os.path.join(d, "now"), "w") as f:
        f.write(str(now))
    write_root(os.path.join(d, "trusted_root.json"), load_authority(d), "default")


def load_authority(d):
    a = {"dir": d}
    for f in os.listdir(d):
        path = os.path.join(d, f)
        if f.endswith(".key.pem"):
            a[f[:-8]] = serialization.load_pem_private_key(open(path, "rb").read(), None)
        elif f.endswith(".cert.pem"):
            a[f[:-9] + "-cert"] = x509.load_pem_x509_certificate(open(path, "rb").read())
    a["created"] = int(open(os.path.join(d, "now")).read())
    return a


def tlog_instance(url, key, details, start):
    raw = spki(key)
    return {"baseUrl": url, "hashAlgorithm": "SHA2_256",
            "publicKey": {"rawBytes": b64(raw), "keyDetails": details, "validFor": {"start": rfc3339(start)}},
            "logId": {"keyId": b64(hashlib.sha256(raw).digest())}}


def write_root(path, a, variant):
    start = a["created"] - 86400
    der = lambda c: {"rawBytes": b64(c.public_bytes(serialization.Encoding.DER))}
    fulcio_chain = [a["fulcio-intermediate-cert"], a["fulcio-root-cert"]]
    if variant == "fulcio-root-only":
        fulcio_chain = [a["fulcio-root-cert"]]
    tlogs = [tlog_instance("https://" + REKOR_ORIGIN, a["rekor"], "PKIX_ECDSA_P256_SHA_256", start)]
    if variant == "ed25519-rekor":
        tlogs.insert(0, tlog_instance("https://ed25519." + REKOR_ORIGIN, a["rekor-ed25519"], "PKIX_ED25519", start))
    root = {
        "mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1",
        "tlogs": tlogs,
        "certificateAuthorities": [{
            "subject": {"organization": "ostrawind-mint", "commonName": "mint fulcio"},
            "uri": "https://fulcio.mint.example",
            "certChain": {"certificates": [der(c) for c in fulcio_chain]},
            "validFor": {"start": rfc3339(start)}}],
        "ctlogs": [tlog_instance("https://ctfe.mint.example", a["ctlog"], "PKIX_ECDSA_P256_SHA_256", start)],
        "timestampAuthorities": [{
            "subject": {"organization": "ostrawind-mint", "commonName": "mint tsa"},
            "uri": "https://tsa.mint.example",
            "certChain": {"certificates": [der(a["tsa-leaf-cert"]), der(a["tsa-root-cert"])]},
            "validFor": {"start": rfc3339(start)}}],
    }
    with open(path, "w") as f:
        json.dump(root, f, indent=2)


# ---- one signature -------------------------------------------------------------------------------

def sct(log_key, tbs, issuer_spki, timestamp_ms, corrupt=False):
    log_id = hashlib.sha256(spki(log_key)).digest()
    ts = timestamp_ms.to_bytes(8, "big")
    signed = (b"\x00\x00" + ts + b"\x00\x01" + hashlib.sha256(issuer_spki).digest() + len(tbs).to_bytes(3, "big") + tbs +
              b"\x00\x00")
    sig = log_key.sign(signed, ec.ECDSA(hashes.SHA256()))
    if corrupt:
        sig = log_key.sign(signed + b"x", ec.ECDSA(hashes.SHA256()))
    body = b"\x00" + log_id + ts + b"\x00\x00" + b"\x04\x03" + len(sig).to_bytes(2, "big") + sig
    return len(body).to_bytes(2, "big") + body


def leaf_cert(a, key, identity, issuer, not_before, not_after, chain_issuer, eku=True, scts=("valid",)):
    issuer_cert = a["fulcio-intermediate-cert"]
    issuer_key = a["fulcio-intermediate"]
    builder = (x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(issuer_cert.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(utc(not_before)).not_valid_after(utc(not_after))
               .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True))
    if eku:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
    else:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]), critical=False)
    builder = (builder.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False))
    san = x509.UniformResourceIdentifier(identity) if "://" in identity else x509.RFC822Name(identity)
    builder = (builder.add_extension(x509.SubjectAlternativeName([san]), critical=True)
               .add_extension(x509.UnrecognizedExtension(ObjectIdentifier(OID_FULCIO_ISSUER_V1), issuer.encode()),
                              critical=False)
               .add_extension(x509.UnrecognizedExtension(ObjectIdentifier(OID_FULCIO_ISSUER_V2), der_utf8(issuer)),
                              critical=False))
    precert = builder.sign(issuer_key, hashes.SHA384())
    tbs = precert.tbs_certificate_bytes
    issuer_spki = issuer_cert.public_key().public_bytes(serialization.Encoding.DER,
                                                       serialization.PublicFormat.SubjectPublicKeyInfo)
    entries = b""
    for kind in scts:
        log = a["ctlog-other"] if kind == "unknown" else a["ctlog"]
        entries += sct(log, tbs, issuer_spki, not_before * 1000, corrupt=(kind == "corrupt"))
    tls = len(entries).to_bytes(2, "big") + entries
    builder = builder.add_extension(x509.UnrecognizedExtension(ObjectIdentifier(OID_SCT_LIST), der_octets(tls)),
                                    critical=False)
    return builder.sign(issuer_key, hashes.SHA384())


def leaf_hash(body):
    return hashlib.sha256(b"\x00" + body).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def merkle_root(leaves):
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return node_hash(merkle_root(leaves[:k]), merkle_root(leaves[k:]))


def merkle_path(index, leaves):
    if len(leaves) == 1:
        return []
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    if index < k:
        return merkle_path(index, leaves[:k]) + [merkle_root(leaves[k:])]
    return merkle_path(index - k, leaves[k:]) + [merkle_root(leaves[:k])]


def checkpoint(key, root_hash, size, origin=REKOR_ORIGIN):
    note = "%s - 4242\n%d\n%s\n" % (origin, size, b64(root_hash))
    hint = hashlib.sha256(spki(key)).digest()[:4]
    if isinstance(key, ed25519.Ed25519PrivateKey):
        sig = key.sign(note.encode())
    else:
        sig = key.sign(note.encode(), ec.ECDSA(hashes.SHA256()))
    return note + "\n\u2014 %s %s\n" % (origin, b64(hint + sig))


def sign_any(key, data):
    if isinstance(key, ed25519.Ed25519PrivateKey):
        return key.sign(data)
    return key.sign(data, ec.ECDSA(hashes.SHA256()))


def tlog_entry(a, body, kind, integrated, case):
    log_key = a["rekor-ed25519"] if case == "ed25519-entry" else a["rekor"]
    log_id = hashlib.sha256(spki(log_key)).digest()
    filler = [hashlib.sha256(b"leaf %d" % i).digest() for i in range(TREE_SIZE)]
    leaves = [leaf_hash(f) for f in filler]
    leaves[LOG_INDEX] = leaf_hash(body)
    root_hash = merkle_root(leaves)
    path = merkle_path(LOG_INDEX, leaves)
    if case == "bad-inclusion-path":
        path[1] = hashlib.sha256(b"not a node").digest()
    note_key = a["rekor-other"] if case == "checkpoint-unknown-key" else log_key
    origin = "ed25519." + REKOR_ORIGIN if case == "ed25519-entry" else REKOR_ORIGIN
    payload = canonical_json({"body": b64(body), "integratedTime": integrated, "logID": log_id.hex(),
                              "logIndex": LOG_INDEX})
    entry = {
        "logIndex": str(LOG_INDEX),
        "logId": {"keyId": b64(log_id)},
        "kindVersion": {"kind": kind, "version": "0.0.1"},
        "integratedTime": str(integrated),
        "inclusionPromise": {"signedEntryTimestamp": b64(sign_any(log_key, payload))},
        "inclusionProof": {"logIndex": str(LOG_INDEX), "rootHash": b64(root_hash), "treeSize": str(TREE_SIZE),
                           "hashes": [b64(h) for h in path],
                           "checkpoint": {"envelope": checkpoint(note_key, root_hash, TREE_SIZE, origin)}},
        "canonicalizedBody": b64(body),
    }
    if integrated == 0:
        del entry["inclusionPromise"]
        entry["integratedTime"] = "0"
    return entry


def timestamp_response(a, signature, gen_time, imprint=None):
    imprint = imprint if imprint is not None else hashlib.sha256(signature).digest()
    tst_info = seq(der_int(1), der_oid("1.3.6.1.4.1.57264.2"), seq(SHA256_ALG, der_octets(imprint)),
                   der_int(0x5EED), der_gentime(gen_time))
    leaf = a["tsa-leaf-cert"]
    leaf_der = leaf.public_bytes(serialization.Encoding.DER)
    attrs = [seq(der_oid("1.2.840.113549.1.9.3"), der_set(der_oid("1.2.840.113549.1.9.16.1.4"))),
             seq(der_oid("1.2.840.113549.1.9.4"), der_set(der_octets(hashlib.sha256(tst_info).digest())))]
    attrs_content = b"".join(sorted(attrs))
    # Signed as a SET, carried as [0] IMPLICIT.
    sig = a["tsa-leaf"].sign(tlv(0x31, attrs_content), ec.ECDSA(hashes.SHA256()))
    issuer_and_serial = seq(leaf.issuer.public_bytes(), der_int(leaf.serial_number))
    signer_info = seq(der_int(1), issuer_and_serial, SHA256_ALG, tlv(0xA0, attrs_content), ECDSA_SHA256_ALG,
                      der_octets(sig))
    signed_data = seq(der_int(3), der_set(SHA256_ALG),
                      seq(der_oid("1.2.840.113549.1.9.16.1.4"), tlv(0xA0, der_octets(tst_info))),
                      tlv(0xA0, leaf_der), der_set(signer_info))
    token = seq(der_oid("1.2.840.113549.1.7.2"), tlv(0xA0, signed_data))
    return seq(seq(der_int(0)), token)


def mint_bundle(a, artifact, now, version, case, identity, issuer):
    key = ec.generate_private_key(ec.SECP256R1())
    not_before, not_after = now - 60, now + 600
    if case == "tsa-earlier-inside":
        not_before, not_after = now - 600, now - 10
    scts = {"sct-unknown-first": ("unknown", "valid"), "sct-both-bad": ("unknown", "corrupt")}.get(case, ("valid",))
    cert = leaf_cert(a, key, identity, issuer, not_before, not_after, None, eku=(case != "no-eku"), scts=scts)
    cert_der = cert.public_bytes(serialization.Encoding.DER)
    signed_bytes = artifact + b" but other bytes" if case == "other-bytes" else artifact
    signature = key.sign(signed_bytes, ec.ECDSA(hashes.SHA256()))
    digest = hashlib.sha256(artifact).digest()
    body_digest = hashlib.sha256(b"another artifact").digest() if case == "entry-other-digest" else digest
    kind = "dsse" if case == "dsse-entry" else "hashedrekord"
    body = canonical_json({"apiVersion": "0.0.1", "kind": kind, "spec": {
        "data": {"hash": {"algorithm": "sha256", "value": body_digest.hex()}},
        "signature": {"content": b64(signature),
                      "publicKey": {"content": b64(cert.public_bytes(serialization.Encoding.PEM))}}}})
    integrated = {"future-61": now + 61, "future-60": now + 60, "no-time-evidence": 0,
                  "tsa-earlier-outside": now}.get(case, now)
    entry = tlog_entry(a, body, kind, integrated, case)
    material = {}
    if case in ("chain-intermediate", "chain-in-0.3") or version in ("0.1", "0.2"):
        chain = [cert_der]
        if case in ("chain-intermediate", "chain-in-0.3"):
            chain.append(a["fulcio-intermediate-cert"].public_bytes(serialization.Encoding.DER))
        material["x509CertificateChain"] = {"certificates": [{"rawBytes": b64(c)} for c in chain]}
    elif case == "public-key":
        material["publicKey"] = {"hint": "a-key"}
    else:
        material["certificate"] = {"rawBytes": b64(cert_der)}
    material["tlogEntries"] = [entry]
    tsa_time = {"tsa-earlier-outside": not_before - 30, "tsa-earlier-inside": now - 300}.get(case)
    if case in ("ok-0.3-tsa", "tsa-bad-imprint") or tsa_time is not None:
        imprint = hashlib.sha256(b"other").digest() if case == "tsa-bad-imprint" else None
        response = timestamp_response(a, signature, tsa_time if tsa_time is not None else now, imprint)
        material["timestampVerificationData"] = {"rfc3161Timestamps": [{"signedTimestamp": b64(response)}]}
    bundle = {"mediaType": MEDIA_TYPES[version], "verificationMaterial": material}
    if case == "dsse-content":
        bundle["dsseEnvelope"] = {"payload": b64(artifact), "payloadType": "application/vnd.in-toto+json",
                                  "signatures": [{"sig": b64(signature), "keyid": ""}]}
    else:
        bundle["messageSignature"] = {"messageDigest": {"algorithm": "SHA2_256", "digest": b64(digest)},
                                      "signature": b64(signature)}
    root_variant = {"chain-intermediate": "fulcio-root-only", "ed25519-entry": "ed25519-rekor",
                    "ed25519-root-p256-entry": "ed25519-rekor"}.get(case)
    return bundle, root_variant


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("command", choices=["authority", "bundle", "cases"])
    parser.add_argument("dir")
    parser.add_argument("artifact", nargs="?")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--now", type=int)
    parser.add_argument("--version", default="0.3", choices=sorted(MEDIA_TYPES))
    parser.add_argument("--case", default="ok")
    parser.add_argument("--identity", default=os.environ.get("MINT_IDENTITY", "signer@example.test"))
    parser.add_argument("--issuer", default=os.environ.get("MINT_ISSUER", "https://issuer.example.test"))
    args = parser.parse_args(argv[1:])
    if args.command == "authority":
        make_authority(args.dir, args.now if args.now is not None else int(datetime.datetime.now().timestamp()))
        return
    a = load_authority(args.dir)
    now = args.now if args.now is not None else int(datetime.datetime.now().timestamp())
    artifact = open(args.artifact, "rb").read()
    if args.command == "bundle":
        cases = {args.case: args.version}
        out_of = lambda case: args.out
    else:
        os.makedirs(args.out, exist_ok=True)
        cases = CASES
        out_of = lambda case: os.path.join(args.out, case + ".json")
    for case, version in cases.items():
        bundle, variant = mint_bundle(a, artifact, now, version, case, args.identity, args.issuer)
        out = out_of(case)
        with open(out, "w") as f:
            json.dump(bundle, f, indent=2)
        if variant:
            write_root(out[:-5] + ".root.json", a, variant)
        if args.command == "cases":
            print(case)


if __name__ == "__main__":
    main(sys.argv)
