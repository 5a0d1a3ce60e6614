"""Runs clang-tidy on each unit of a compile_commands.json that has not
passed before unchanged; prints the findings and fails on any.

A unit's key is a hash of clang-tidy's version, .clang-tidy, the compile
command and the unit's preprocessed text (every header it includes), so
any change that could change a finding checks the unit again. The clone's
own path is taken out of the key, so a fresh clone elsewhere finds the
passes of the last one.
Usage: tidy_units.py BUILD_DIR JOBS
"""
import concurrent.futures
import hashlib
import json
import os
import pathlib
import shlex
import subprocess
import sys
import time

CLANG_TIDY = "clang-tidy-14"


def preprocess_command(entry):
    """The unit's compile command, turned to print its preprocessed text."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if args and args[0] == "ccache":
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-E", "-o", "-"]


def unit_key(entry, salt, root):
    text = subprocess.run(preprocess_command(entry), cwd=entry["directory"], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    command = entry.get("command", " ".join(entry.get("arguments", []))).encode()
    h = hashlib.sha256(salt)
    h.update(command.replace(root, b""))
    h.update(text.replace(root, b""))
    return h.hexdigest()


def check(entry, build, salt, cache, root):
    """(file, findings or None, skipped) after checking the unit unless it passed before."""
    key = unit_key(entry, salt, root)
    passed = cache / key
    if passed.exists():
        return entry["file"], None, True
    run = subprocess.run([CLANG_TIDY, "-p", build, "--quiet", entry["file"]],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode == 0:
        passed.touch()
        return entry["file"], None, False
    return entry["file"], run.stdout, False


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    cache = pathlib.Path(os.environ.get("LORVANE_TIDY_CACHE",
                                        pathlib.Path.home() / ".cache" / "lorvane-tidy"))
    cache.mkdir(parents=True, exist_ok=True)
    version = subprocess.run([CLANG_TIDY, "--version"], check=True, stdout=subprocess.PIPE).stdout
    # A comment in .clang-tidy changes no finding, so it does not count.
    settings = [line for line in pathlib.Path(".clang-tidy").read_bytes().splitlines()
                if not line.lstrip().startswith(b"#")]
    salt = version + b"\n".join(settings)
    root = os.getcwd().encode()
    entries = json.loads((pathlib.Path(build) / "compile_commands.json").read_text())
    start = time.monotonic()
    failed, skipped = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, findings, was_cached in pool.map(lambda e: check(e, build, salt, cache, root), entries):
            skipped += was_cached
            if findings is not None:
                failed.append(file)
                print(findings, end="", flush=True)
    elapsed = time.monotonic() - start
    print(f"tidy: {len(entries)} units, {len(entries) - skipped} checked, {skipped} unchanged since they "
          f"passed, {len(failed)} with findings, {elapsed:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
