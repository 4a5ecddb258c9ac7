#!/usr/bin/env python3
"""Writes a `git fast-import` stream of a long first-parent history that ends in a given tree.

    make_history.py SOURCE_REPO COMMITS | git -C NEW_REPO fast-import --quiet

The last commit's tree is SOURCE_REPO's HEAD tree, file for file. The first commit holds every
file in an older state, and each later commit changes one file, a step closer to its final
state, so that a repacked repository stores most versions as deltas, as a real clone does. Half
of the edited files grow towards HEAD (older versions lack some of its lines) and half shrink
(older versions hold lines that later commits remove): with both, a delta chain has HEAD's
version now as its base and now deep inside it. Edits favour some files over others, as real
histories do. The same arguments always give the same stream.
"""

import random
import subprocess
import sys

# Files that take edits: text up to this size (a file's every version is in the stream).
MAX_EDITED_BYTES = 64 * 1024


def head_files(repo):
    listing = subprocess.run(["git", "-C", repo, "ls-tree", "-r", "-z", "--full-tree", "HEAD"],
                             check=True, capture_output=True).stdout
    files = []
    for record in listing.split(b"\0"):
        if not record:
            continue
        meta, path = record.split(b"\t", 1)
        mode, kind, oid = meta.split(b" ")
        files.append((mode.decode(), kind.decode(), oid.decode(), path))
    return files


def read_blobs(repo, oids):
    batch = subprocess.run(["git", "-C", repo, "cat-file", "--batch"], check=True,
                           input=b"".join(oid.encode() + b"\n" for oid in oids),
                           capture_output=True).stdout
    blobs = {}
    at = 0
    for oid in oids:
        header_end = batch.index(b"\n", at)
        size = int(batch[at:header_end].split(b" ")[2])
        blobs[oid] = batch[header_end + 1:header_end + 1 + size]
        at = header_end + 1 + size + 1
    return blobs


def versions(content, edits, rng, grow):
    """The file's states from oldest to HEAD's: edits + 1 of them, the last one `content`."""
    lines = content.splitlines(keepends=True)
    if grow and edits <= len(lines):
        # Older versions lack lines of HEAD's, added back one per edit.
        added = rng.sample(range(len(lines)), edits)
        states = []
        for k in range(edits + 1):
            missing = set(added[k:])
            states.append(b"".join(line for i, line in enumerate(lines) if i not in missing))
        return states
    # Older versions hold extra lines, removed one per edit.
    extra = [(rng.randrange(len(lines) + 1),
              b"/* bench history: line %d of an older version */\n" % j) for j in range(edits)]
    states = []
    for k in range(edits + 1):
        inserted = {}
        for position, text in extra[k:]:
            inserted.setdefault(position, []).append(text)
        out = []
        for i in range(len(lines) + 1):
            out.extend(inserted.get(i, ()))
            if i < len(lines):
                out.append(lines[i])
        states.append(b"".join(out))
    return states


def main():
    repo, commits = sys.argv[1], int(sys.argv[2])
    rng = random.Random(commits)
    files = head_files(repo)
    blob_oids = [oid for mode, kind, oid, _ in files if kind == "blob"]
    blobs = read_blobs(repo, blob_oids)
    editable = [i for i, (mode, kind, oid, _) in enumerate(files)
                if mode in ("100644", "100755") and 0 < len(blobs[oid]) <= MAX_EDITED_BYTES
                and b"\0" not in blobs[oid]]
    rng.shuffle(editable)
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(len(editable))]
    targets = rng.choices(editable, weights, k=commits - 1)
    edits = {}
    for index in targets:
        edits[index] = edits.get(index, 0) + 1
    states = {index: versions(blobs[files[index][2]], count, rng, grow=index % 2 == 0)
              for index, count in edits.items()}

    out = sys.stdout.buffer
    time = 1000000000

    def commit(number, changes):
        nonlocal time
        time += 600
        message = b"bench history commit %d\n" % number
        out.write(b"commit refs/heads/main\n")
        out.write(b"committer bench <bench@localhost> %d +0000\n" % time)
        out.write(b"data %d\n%s" % (len(message), message))
        for mode, path, data, oid in changes:
            if data is None:
                out.write(b"M %s %s %s\n" % (mode.encode(), oid.encode(), path))
            else:
                out.write(b"M %s inline %s\ndata %d\n" % (mode.encode(), path, len(data)))
                out.write(data)
                out.write(b"\n")
        out.write(b"\n")

    first = []
    for index, (mode, kind, oid, path) in enumerate(files):
        if kind == "commit":
            first.append((mode, path, None, oid))
        elif index in states:
            first.append((mode, path, states[index][0], None))
        else:
            first.append((mode, path, blobs[oid], None))
    commit(0, first)
    step = {index: 0 for index in states}
    for number, index in enumerate(targets, start=1):
        step[index] += 1
        mode, _, _, path = files[index]
        commit(number, [(mode, path, states[index][step[index]], None)])


if __name__ == "__main__":
    main()
