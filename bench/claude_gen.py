#!/usr/bin/env python3
"""Writes a synthetic Claude Code home for benchmarks: <out>/.claude/projects/<folder>/<id>.jsonl.

The transcripts look like real ones: user prompts, assistant answers made of text and tool-use
blocks, tool results (mostly long, a few of several megabytes), system and progress records,
title and cost records. A few sessions are much larger than the rest, as in real use.

    bench/claude_gen.py --out /tmp/claude-home --size-mb 1024
"""

import argparse
import json
import os
import random
import uuid
from datetime import datetime, timedelta, timezone

WORDS = (
    "the a function test build error file line value return type module source store index "
    "session prompt answer read write offset batch chunk memory thread pool socket request "
    "response header body json parse string vector map optional result failure retry pass "
    "refactor rename extract inline cache lock mutex queue event watcher debounce timer "
    "été naïve café 日本語 données façade"
).split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def paragraph(rng, lo, hi):
    return "\n".join(words(rng, rng.randint(8, 20)) for _ in range(rng.randint(lo, hi)))


class Session:
    def __init__(self, rng, root, project, budget):
        self.rng = rng
        self.id = str(uuid.UUID(int=rng.getrandbits(128)))
        self.cwd = "/Users/dev/Projects/" + project
        folder = self.cwd.replace("/", "-").replace("_", "-")
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        self.path = os.path.join(root, folder, self.id + ".jsonl")
        self.budget = budget
        self.time = datetime.now(timezone.utc) - timedelta(hours=rng.randint(1, 48))

    def stamp(self):
        self.time += timedelta(milliseconds=self.rng.randint(200, 20000))
        return self.time.strftime("%Y-%m-%dT%H:%M:%S.") + f"{self.time.microsecond // 1000:03d}Z"

    def base(self, kind):
        return {
            "parentUuid": str(uuid.UUID(int=self.rng.getrandbits(128))),
            "isSidechain": False,
            "userType": "external",
            "cwd": self.cwd,
            "sessionId": self.id,
            "version": "2.0.0",
            "gitBranch": "main",
            "type": kind,
            "uuid": str(uuid.UUID(int=self.rng.getrandbits(128))),
            "timestamp": self.stamp(),
        }

    def records(self):
        rng = self.rng
        yield {"type": "summary", "summary": words(rng, 6), "leafUuid": str(uuid.uuid4())}
        turn = 0
        while True:
            turn += 1
            r = self.base("user")
            r["message"] = {"role": "user", "content": paragraph(rng, 1, 6)}
            yield r
            if turn == 1:
                yield {"type": "ai-title", "sessionId": self.id, "aiTitle": words(rng, 5)}
            for _ in range(rng.randint(1, 6)):
                a = self.base("assistant")
                tool_id = "toolu_" + uuid.UUID(int=rng.getrandbits(128)).hex[:24]
                a["message"] = {
                    "id": "msg_" + uuid.UUID(int=rng.getrandbits(128)).hex[:24],
                    "role": "assistant",
                    "model": "model-x",
                    "content": [
                        {"type": "text", "text": paragraph(rng, 1, 8)},
                        {"type": "tool_use", "id": tool_id, "name": "Read",
                         "input": {"file_path": self.cwd + "/src/" + words(rng, 1) + ".cpp"}},
                    ],
                    "usage": {"input_tokens": rng.randint(1, 5000), "output_tokens": rng.randint(1, 900)},
                }
                yield a
                t = self.base("user")
                big = rng.random() < 0.004
                size = rng.randint(2_000_000, 6_000_000) if big else rng.randint(200, 40_000)
                t["message"] = {"role": "user", "content": [
                    {"tool_use_id": tool_id, "type": "tool_result", "content": self.blob(size)}]}
                t["toolUseResult"] = {"stdout": self.blob(min(size, 4000)), "stderr": ""}
                yield t
            if rng.random() < 0.3:
                p = self.base("progress")
                p["data"] = {"message": words(rng, 12)}
                yield p
            if rng.random() < 0.1:
                yield {"type": "cost-state", "sessionId": self.id, "totalCostUSD": round(rng.random() * 40, 4)}
            if rng.random() < 0.05:
                s = self.base("user")
                s["isMeta"] = True
                s["message"] = {"role": "user", "content": "<command-name>/clear</command-name>"}
                yield s

    def blob(self, size):
        line = words(self.rng, 30)
        reps = size // (len(line) + 1) + 1
        return ("\n".join([line] * reps))[:size]

    def write(self):
        written = 0
        with open(self.path, "w", encoding="utf-8") as out:
            for rec in self.records():
                text = json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n"
                out.write(text)
                written += len(text.encode("utf-8"))
                if written >= self.budget:
                    break
        return written


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="the home folder to fill")
    ap.add_argument("--size-mb", type=float, default=1024, help="total size (default 1024)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    root = os.path.join(args.out, ".claude", "projects")
    os.makedirs(root, exist_ok=True)
    total = int(args.size_mb * 1024 * 1024)
    projects = ["tolvane_core", "web-app", "data.pipeline", "notes", "infra"]
    done = 0
    count = 0
    while done < total:
        left = total - done
        # Mostly small sessions, now and then a very large one.
        budget = rng.choice([100_000, 300_000, 1_000_000, 3_000_000, 10_000_000])
        roll = rng.random()
        if roll < 0.01:
            budget = 500_000_000
        elif roll < 0.04:
            budget = 100_000_000
        s = Session(rng, root, rng.choice(projects), min(budget, left))
        done += s.write()
        count += 1
    print(f"{count} transcripts, {done / 1048576:.1f} MiB under {root}")


if __name__ == "__main__":
    main()
