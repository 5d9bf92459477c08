#!/usr/bin/env python3
"""Writes one byte-pair encoding's rank table in the form the token estimator reads in place.

Usage: make_bpe_table.py NAME ENCODER_JSON OUT_TABLE OUT_ASM

ENCODER_JSON is the encoding's file of the pinned `tiktoken` npm package (`pat_str`,
`special_tokens`, `bpe_ranks`). The build stops unless the ranks, written back as the published
rank text ("{base64} {rank}\\n" per rank, in rank order), have the published SHA-256, and unless
the split pattern is the one the estimator's hand-written pre-tokeniser implements.

OUT_TABLE (little-endian, every section 8-byte aligned):
  header, 64 bytes:
     0  magic "OWBPE\\0\\0\\2"
     8  encoding name, NUL-padded, 16 bytes
    24  u32 rank count           28  u32 special token count
    32  u32 bucket count (a power of two)
    36  u32 token pool bytes     40  u32 special pool bytes
    44  u32 longest token        48  u64 XXH64 (seed 0) of every byte after the header
    56  u32 total size           60  u32 0
  buckets[bucket count], 16 bytes each: open addressing with linear probing on bpe_hash(token).
      The first word is the token's bytes, zero-padded, when it has at most 8, else its offset
      in the token pool; the second is rank (bits 0-17) | length (18-25) | hash bits 26-63, and
      0 in an empty bucket (no token is empty)
  u32 special offsets[special count + 1] into the special pool
  token pool (the tokens longer than 8 bytes), then special pool (the special tokens' texts,
  in rank order)
OUT_ASM links the table into the program as the symbols ow_bpe_table_NAME and
ow_bpe_table_NAME_end; it names the table's digest so that a compiler cache never reuses an
object built from other data.
"""
import base64
import hashlib
import json
import os
import struct
import sys

PUBLISHED = {
    "cl100k_base": {
        "sha256": "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7",
        "ranks": 100256,
        "pattern": r"""(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    },
    "o200k_base": {
        "sha256": "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d",
        "ranks": 199998,
        "pattern": r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+""",
    },
}

MASK = (1 << 64) - 1
HEADER_SIZE = 64
RANK_BITS = 18
LENGTH_BITS = 8
TAG_SHIFT = RANK_BITS + LENGTH_BITS
INLINE_BYTES = 8


def bpe_hash(data):
    """Must equal bpe_hash in src/compaction_core/bpe_table.cpp."""
    h = (len(data) * 0x9E3779B97F4A7C15) & MASK
    for at in range(0, len(data), 8):
        word = int.from_bytes(data[at:at + 8], "little")
        h = ((h ^ word) * 0xBF58476D1CE4E5B9) & MASK
        h ^= h >> 31
    h = (h * 0x94D049BB133111EB) & MASK
    return h ^ (h >> 29)


P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def xxh64(data):
    """XXH64 with seed 0, as libxxhash computes it; the program checks the table with the library."""
    n = len(data)
    at = 0
    if n >= 32:
        v = [(P1 + P2) & MASK, P2, 0, (-P1) & MASK]
        stripes = n // 32
        for i, lane in enumerate(struct.unpack_from("<%dQ" % (stripes * 4), data, 0)):
            x = (v[i & 3] + lane * P2) & MASK
            v[i & 3] = (rotl(x, 31) * P1) & MASK
        at = stripes * 32
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & MASK
        for lane in v:
            h ^= (rotl((lane * P2) & MASK, 31) * P1) & MASK
            h = (h * P1 + P4) & MASK
    else:
        h = P5
    h = (h + n) & MASK
    while at + 8 <= n:
        (lane,) = struct.unpack_from("<Q", data, at)
        h ^= (rotl((lane * P2) & MASK, 31) * P1) & MASK
        h = (rotl(h, 27) * P1 + P4) & MASK
        at += 8
    if at + 4 <= n:
        (word,) = struct.unpack_from("<I", data, at)
        h ^= (word * P1) & MASK
        h = (rotl(h, 23) * P2 + P3) & MASK
        at += 4
    while at < n:
        h ^= (data[at] * P5) & MASK
        h = (rotl(h, 11) * P1) & MASK
        at += 1
    h ^= h >> 33
    h = (h * P2) & MASK
    h ^= h >> 29
    h = (h * P3) & MASK
    return h ^ (h >> 32)


def fail(message):
    sys.stderr.write("make_bpe_table: " + message + "\n")
    sys.exit(1)


def read_ranks(text):
    """The tokens in rank order from the package's rank text: lines of a marker "!", the rank of
    the line's first token, then the tokens' base64 texts in rank order."""
    tokens = []
    for line in text.split("\n"):
        if not line:
            continue
        fields = line.split(" ")
        if len(fields) < 2 or fields[0] != "!" or not fields[1].isdigit():
            fail("bpe_ranks line does not start with the marker and a rank: " + line[:40])
        if int(fields[1]) != len(tokens):
            fail("bpe_ranks line starts at rank %s, expected %d" % (fields[1], len(tokens)))
        tokens.extend(fields[2:])
    return tokens


def align8(data):
    return data + b"\0" * (-len(data) % 8)


def build(name, encoder):
    published = PUBLISHED[name]
    if encoder.get("pat_str") != published["pattern"]:
        fail(name + ": the split pattern is not the one the estimator implements")
    texts = read_ranks(encoder["bpe_ranks"])
    rank_text = "".join("%s %d\n" % (t, r) for r, t in enumerate(texts)).encode()
    digest = hashlib.sha256(rank_text).hexdigest()
    if digest != published["sha256"] or len(texts) != published["ranks"]:
        fail("%s: the ranks (%d, SHA-256 %s) are not the published ones (%d, SHA-256 %s)"
             % (name, len(texts), digest, published["ranks"], published["sha256"]))
    tokens = [base64.b64decode(t, validate=True) for t in texts]
    if len(set(tokens)) != len(tokens) or any(not t for t in tokens):
        fail(name + ": a token is empty or repeated")
    if len(tokens) >= (1 << RANK_BITS) - 1 or max(map(len, tokens)) >= (1 << LENGTH_BITS):
        fail(name + ": too many ranks or too long a token for the table's entries")

    pool = bytearray()
    bucket_count = 1
    while bucket_count * 4 < len(tokens) * 5:   # load at most 4/5
        bucket_count *= 2
    buckets = [(0, 0)] * bucket_count
    longest_probe = 0
    for rank, token in enumerate(tokens):
        if len(token) <= INLINE_BYTES:
            head = int.from_bytes(token, "little")
        else:
            head = len(pool)
            pool += token
        h = bpe_hash(token)
        meta = rank | len(token) << RANK_BITS | (h >> TAG_SHIFT) << TAG_SHIFT
        slot = h & (bucket_count - 1)
        probe = 0
        while buckets[slot][1]:
            slot = (slot + 1) & (bucket_count - 1)
            probe += 1
        buckets[slot] = (head, meta)
        longest_probe = max(longest_probe, probe)

    specials = sorted(encoder["special_tokens"].items(), key=lambda item: item[1])
    special_pool = bytearray()
    special_offsets = [0]
    for text, _ in specials:
        special_pool += text.encode()
        special_offsets.append(len(special_pool))

    body = (struct.pack("<%dQ" % (2 * bucket_count), *[word for bucket in buckets for word in bucket])
            + align8(struct.pack("<%dI" % len(special_offsets), *special_offsets))
            + align8(bytes(pool)) + align8(bytes(special_pool)))
    header = struct.pack("<8s16sIIIIIIQII", b"OWBPE\0\0\2", name.encode(), len(tokens), len(specials),
                         bucket_count, len(pool), len(special_pool), max(map(len, tokens)), xxh64(body),
                         HEADER_SIZE + len(body), 0)
    assert len(header) == HEADER_SIZE
    return header + body, longest_probe


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in PUBLISHED:
        fail("usage: make_bpe_table.py {cl100k_base|o200k_base} ENCODER_JSON OUT_TABLE OUT_ASM")
    name, source, out_table, out_asm = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        encoder = json.load(f)
    table, _ = build(name, encoder)
    with open(out_table + ".tmp", "wb") as f:
        f.write(table)
    digest = struct.unpack_from("<Q", table, 48)[0]
    symbol = "ow_bpe_table_" + name
    asm = ("/* Generated by make_bpe_table.py: the %s table, digest %016x. */\n"
           "  .section .rodata.%s,\"a\",@progbits\n"
           "  .balign 64\n"
           "  .globl %s\n  .type %s, @object\n%s:\n"
           "  .incbin \"%s\"\n"
           "  .globl %s_end\n%s_end:\n"
           "  .size %s, %s_end - %s\n"
           ".Ltable_digest_%016x:\n"
           "  .section .note.GNU-stack,\"\",@progbits\n"
           % (name, digest, symbol, symbol, symbol, symbol, out_table, symbol, symbol, symbol, symbol, symbol, digest))
    with open(out_asm + ".tmp", "w") as f:
        f.write(asm)
    os.replace(out_table + ".tmp", out_table)
    os.replace(out_asm + ".tmp", out_asm)


if __name__ == "__main__":
    main()
