#!/usr/bin/env python3
"""Fills a fuzz corpus from a target's seed list (written by fuzz/CMakeLists.txt).

Each line is "seeds <path>" (a file, or every file under a directory, copied
as it is) or "strings <path>" (a JSON file: every string in it becomes one
seed). Missing paths are skipped with a note.
"""
import hashlib
import json
import os
import shutil
import sys


def strings(value):
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            yield item
        elif isinstance(item, list):
            stack.extend(item)
        elif isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())


def main(seed_list, corpus):
    os.makedirs(corpus, exist_ok=True)
    count = 0
    with open(seed_list, encoding="utf-8") as lines:
        for line in lines:
            kind, _, path = line.rstrip("\n").partition(" ")
            if not path:
                continue
            if not os.path.exists(path):
                print(f"fuzz seeds: {path} is missing, skipped", file=sys.stderr)
                continue
            if kind == "seeds":
                files = [path] if os.path.isfile(path) else [
                    os.path.join(root, name) for root, _, names in os.walk(path) for name in names]
                for file in sorted(files):
                    shutil.copy(file, os.path.join(corpus, f"seed-{count}-{os.path.basename(file)}"))
                    count += 1
            elif kind == "strings":
                with open(path, encoding="utf-8") as f:
                    for text in strings(json.load(f)):
                        data = text.encode("utf-8", "surrogatepass")
                        name = hashlib.sha1(data).hexdigest()
                        with open(os.path.join(corpus, name), "wb") as out:
                            out.write(data)
                        count += 1
    print(f"fuzz seeds: {count} for {os.path.basename(corpus)}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
