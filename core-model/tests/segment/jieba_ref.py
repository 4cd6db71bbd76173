"""Reference pieces from python3-jieba for segment_test.cpp.

Reads one JSON string per line (argv[1]) and writes, per line, a JSON object
with jieba's search-mode, accurate-mode and no-HMM pieces.
"""
import json
import logging
import sys

import jieba

jieba.setLogLevel(logging.ERROR)
out = sys.stdout
with open(sys.argv[1], encoding="utf-8", newline="\n") as f:
    for line in f:
        if not line.strip():
            continue
        text = json.loads(line)
        out.write(json.dumps({
            "search": list(jieba.cut_for_search(text, HMM=True)),
            "cut": list(jieba.cut(text, HMM=True)),
            "plain": list(jieba.cut(text, HMM=False)),
        }, ensure_ascii=False))
        out.write("\n")
