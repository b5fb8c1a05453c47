#!/usr/bin/env python3
"""Writes the sources that the model checks compile: for the real code and for each
planted fault, a copy of client/ with the listed substitutions made, and a list of the
runs (variants.tsv: variant, harness, whether the checker must report an error).

Every substitution must find its text exactly once; otherwise this fails, so that a
change to the code is noticed here and never silently left unchecked.

usage: generate.py OUTPUT_DIR
"""

import pathlib
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLIENT = ROOT / "client"
LOCK = "ScalableSharedMutex.h"
WRITER = "LocalCacheWriter.cpp"

# Made in every variant, so that the search ends: two reader slots and one turn of each
# spin (every path past the spinning stays), and no pause instruction, which the
# checker's interpreter cannot run.
SHRINK = [
    (LOCK, "static constexpr std::size_t kSlotCount = 64;",
     "static constexpr std::size_t kSlotCount = 2;"),
    (LOCK, "static constexpr unsigned kWriterSpins = 128;",
     "static constexpr unsigned kWriterSpins = 1;"),
    (LOCK, "static constexpr unsigned kReaderSpins = 256;",
     "static constexpr unsigned kReaderSpins = 1;"),
    (LOCK, "__builtin_ia32_pause();", ""),
]

LOCK_HARNESS = "LockModel.cpp"
PUBLICATION_HARNESS = "PublicationModel.cpp"

# Planted faults: each must be reported. (name, harness, [(file, text, replacement)])
FAULTS = [
    # The Dekker handshake between a reader coming in and a writer raising its flag.
    ("writer-flag-store-release", LOCK_HARNESS,
     [(LOCK, "writerActive_.store(true, std::memory_order_seq_cst);",
       "writerActive_.store(true, std::memory_order_release);")]),
    ("writer-slot-load-acquire", LOCK_HARNESS,
     [(LOCK, "slots_[from].readers.load(std::memory_order_seq_cst)",
       "slots_[from].readers.load(std::memory_order_acquire)")]),
    ("reader-count-acq-rel", LOCK_HARNESS,
     [(LOCK, "readers.fetch_add(1, std::memory_order_seq_cst);\n"
             "        if (__builtin_expect(writerActive_.load(std::memory_order_seq_cst), false)) {",
       "readers.fetch_add(1, std::memory_order_acq_rel);\n"
       "        if (__builtin_expect(writerActive_.load(std::memory_order_seq_cst), false)) {")]),
    ("reader-flag-load-acquire", LOCK_HARNESS,
     [(LOCK, "if (__builtin_expect(writerActive_.load(std::memory_order_seq_cst), false)) {",
       "if (__builtin_expect(writerActive_.load(std::memory_order_acquire), false)) {")]),
    # The handshake between a departing reader and a writer going to sleep.
    ("asleep-store-release", LOCK_HARNESS,
     [(LOCK, "writerAsleep_.store(true, std::memory_order_seq_cst);",
       "writerAsleep_.store(true, std::memory_order_release);")]),
    ("asleep-load-acquire", LOCK_HARNESS,
     [(LOCK, "if (__builtin_expect(writerAsleep_.load(std::memory_order_seq_cst), false)) {",
       "if (__builtin_expect(writerAsleep_.load(std::memory_order_acquire), false)) {")]),
    # Lost wake-ups.
    ("writer-done-notify-one", LOCK_HARNESS,
     [(LOCK, "writerDone_.notify_all();", "writerDone_.notify_one();")]),
    ("wake-skips-wait-mutex", LOCK_HARNESS,
     [(LOCK, "{ std::lock_guard<std::mutex> guard(waitMutex_); }", "")]),
    # The cache's copies swapped without shutting decisions out.
    ("swap-without-write-side", PUBLICATION_HARNESS,
     [(WRITER, "PublishLock lock(context_.cacheMutex);", "")]),
]


def substitute(directory, file, text, replacement, variant):
    path = directory / file
    source = path.read_text()
    count = source.count(text)
    if count != 1:
        sys.exit(f"generate.py: {variant}: client/{file} holds {count} copies of "
                 f"{text!r}, not one: update tests/model/generate.py to the code")
    path.write_text(source.replace(text, replacement))


def write_variant(output, variant, substitutions):
    directory = output / variant
    shutil.rmtree(directory, ignore_errors=True)
    shutil.copytree(CLIENT, directory)
    for file, text, replacement in SHRINK + substitutions:
        substitute(directory, file, text, replacement, variant)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    output = pathlib.Path(sys.argv[1])
    output.mkdir(parents=True, exist_ok=True)
    runs = []
    write_variant(output, "real", [])
    runs += [("real", LOCK_HARNESS, "pass"), ("real", PUBLICATION_HARNESS, "pass")]
    for name, harness, substitutions in FAULTS:
        write_variant(output, name, substitutions)
        runs.append((name, harness, "error"))
    (output / "variants.tsv").write_text("".join("\t".join(run) + "\n" for run in runs))


if __name__ == "__main__":
    main()
