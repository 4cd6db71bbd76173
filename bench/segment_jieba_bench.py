#!/usr/bin/python3
"""python3-jieba baseline for segment_bench: single-thread cut_for_search
throughput over the segmenter's test corpus, dictionary already loaded.

Run with Debian's interpreter: /usr/bin/python3 bench/segment_jieba_bench.py
"""
import json
import logging
import os
import time

import jieba

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "core-model", "tests", "segment", "corpus.jsonl")

jieba.setLogLevel(logging.ERROR)
with open(CORPUS, encoding="utf-8", newline="\n") as f:
    texts = [json.loads(line) for line in f if line.strip()]
size = sum(len(t.encode("utf-8")) for t in texts)

jieba.initialize()
for t in texts:  # warm-up pass
    list(jieba.cut_for_search(t, HMM=True))

rounds = 0
start = time.perf_counter()
while True:
    for t in texts:
        list(jieba.cut_for_search(t, HMM=True))
    rounds += 1
    elapsed = time.perf_counter() - start
    if elapsed >= 3.0:
        break
mbps = size * rounds / elapsed / 1e6
print(f"python3-jieba cut_for_search: {len(texts)} texts, {size} bytes, "
      f"{rounds} rounds in {elapsed:.2f} s: {mbps:.3f} MB/s")
