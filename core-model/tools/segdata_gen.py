#!/usr/bin/env python3
"""Packs the segmenter's dictionary and HMM tables into one flat blob.

Reads jieba's data files only (dict.txt and the three finalseg probability
modules, parsed as literals, never imported) and writes the uncompressed blob
that src/segment/ uses in place after decompression. Layout, all little-endian,
every section starting on an 8-byte boundary:

  header   8 x u64: magic "QMSEG001", node_count, weight_count, emit_rows,
           han_first, han_count, 0, 0
  weights  f64[weight_count]   log(freq) - log(total); [0] is the weight of an
                               unknown character, log(1) - log(total)
  start    f64[4]              HMM start, states B M E S
  trans    f64[16]             HMM transitions [from][to], MIN_FLOAT if absent
  emit     f64[emit_rows][4]   HMM emissions; row 0 is all MIN_FLOAT
  children u32[node_count+1]   children of node i are [children[i], children[i+1])
  root     u32[65536]          child of the root for each BMP code point, 0 = none
  label    u16[node_count]     code point of the edge into each node
  weight   u16[node_count]     index into weights, 0 = not a word (frequency 0)
  emit_ix  u16[han_count]      emission row of code point han_first + i

Trie nodes are numbered breadth-first with siblings sorted by code point, so
the children of a node are contiguous and can be binary-searched. Node 0 is
the root (the empty prefix).
"""
import ast
import math
import struct
import sys

MIN_FLOAT = -3.14e100
STATES = "BMES"
# The HMM only ever sees characters of this range (finalseg's re_han).
HAN_FIRST, HAN_LAST = 0x4E00, 0x9FD5


def load_freq(path):
    # Same reading as jieba's gen_pfdict: a later line of the same word wins,
    # every prefix of a word is present with frequency 0 unless it is a word.
    freq = {}
    total = 0
    with open(path, "rb") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip().decode("utf-8")
            parts = line.split(" ")[:2]
            if len(parts) != 2:
                sys.exit(f"segdata_gen: bad dictionary line {lineno}: {line!r}")
            word, n = parts[0], int(parts[1])
            freq[word] = n
            total += n
            for i in range(len(word)):
                freq.setdefault(word[: i + 1], 0)
    return freq, total


def load_table(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            isinstance(t, ast.Name) and t.id == "P" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    sys.exit(f"segdata_gen: no table P in {path}")


def align8(buf):
    buf.extend(b"\0" * (-len(buf) % 8))


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: segdata_gen.py dict.txt prob_start.py prob_trans.py prob_emit.py out.bin")
    dict_path, start_path, trans_path, emit_path, out_path = sys.argv[1:]

    freq, total = load_freq(dict_path)
    logtotal = math.log(total)

    # Breadth-first numbering: level by level, parents in their own order,
    # siblings by code point.
    keys = sorted(freq, key=lambda k: (len(k), k))
    index = {"": 0}
    order = [""]
    children_of = {}
    for k in keys:
        if any(ord(c) > 0xFFFF for c in k):
            sys.exit(f"segdata_gen: word outside the BMP: {k!r}")
        children_of.setdefault(k[:-1], []).append(k)
    level = [""]
    while level:
        nxt = []
        for parent in level:
            kids = sorted(children_of.get(parent, ()), key=lambda k: ord(k[-1]))
            for kid in kids:
                index[kid] = len(order)
                order.append(kid)
            nxt.extend(kids)
        level = nxt
    n = len(order)

    weight_of = {}
    weights = [0.0 - logtotal]  # math.log(1) - logtotal
    widx = [0] * n
    children = [0] * (n + 1)
    label = [0] * n
    next_child = 1
    for i, k in enumerate(order):
        children[i] = next_child
        next_child += len(children_of.get(k, ()))
        if k:
            label[i] = ord(k[-1])
            f = freq[k]
            if f:
                if f not in weight_of:
                    weight_of[f] = len(weights)
                    weights.append(math.log(f) - logtotal)
                widx[i] = weight_of[f]
    children[n] = next_child
    if len(weights) > 0xFFFF:
        sys.exit("segdata_gen: too many distinct frequencies for u16 indices")
    root = [0] * 65536
    for kid in children_of.get("", ()):
        root[ord(kid)] = index[kid]

    start = load_table(start_path)
    trans = load_table(trans_path)
    emit = load_table(emit_path)
    han_count = HAN_LAST - HAN_FIRST + 1
    chars = sorted(
        {ord(c) for s in STATES for c in emit[s] if HAN_FIRST <= ord(c) <= HAN_LAST}
    )
    emit_rows = [[MIN_FLOAT] * 4]
    emit_ix = [0] * han_count
    for cp in chars:
        emit_ix[cp - HAN_FIRST] = len(emit_rows)
        emit_rows.append([emit[s].get(chr(cp), MIN_FLOAT) for s in STATES])

    out = bytearray(b"QMSEG001")
    out += struct.pack("<7Q", n, len(weights), len(emit_rows), HAN_FIRST, han_count, 0, 0)
    out += struct.pack(f"<{len(weights)}d", *weights)
    out += struct.pack("<4d", *[start[s] for s in STATES])
    out += struct.pack("<16d", *[trans[a].get(b, MIN_FLOAT) for a in STATES for b in STATES])
    for row in emit_rows:
        out += struct.pack("<4d", *row)
    out += struct.pack(f"<{n + 1}I", *children)
    align8(out)
    out += struct.pack("<65536I", *root)
    out += struct.pack(f"<{n}H", *label)
    align8(out)
    out += struct.pack(f"<{n}H", *widx)
    align8(out)
    out += struct.pack(f"<{han_count}H", *emit_ix)
    align8(out)
    with open(out_path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
