#!/usr/bin/env python3
"""Checks that every include in src/ points down the order of rooms.

A room is a folder of src/ (src/main.cpp is a room of its own). A file may
include a file of its own room or of any room below it, never one above.
Prints each include that points up, naming the file, the line and the
include, and exits 1 when there is one; exits 0 otherwise.

    scripts/check_layout.py [SRC_DIR]
"""
import pathlib
import re
import sys

# Lowest first. The same order stands in the README's layout section.
ROOMS = [
    "platform",         # Linux stand-ins behind seams
    "diagnostics",      # the diagnostics log, redaction of secrets
    "config",           # config.json
    "snapshot",         # the access snapshot (data only)
    "state",            # the shared state, the records it holds, the event sink
    "audit",            # the SQLite ledger
    "sync",             # access sync
    "telemetry",        # the heartbeat and its client
    "attendance_sync",  # the attendance exchange
    "decision",         # credential decisions, roster, photos
    "core",             # the application core's command bodies and exit hook
    "bridge",           # the command bridge
    "shell",            # the desktop shell: loopback transport, facilities
    "window",           # the window module, loaded at run time
    "app",              # the process's top: entry, start-up, serving, watchdog
    "main.cpp",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(relative: pathlib.PurePosixPath) -> str:
    return relative.parts[0]


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    rank = {name: i for i, name in enumerate(ROOMS)}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".c", ".cpp", ".h", ".hpp") or not path.is_file():
            continue
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        room = room_of(relative)
        if room not in rank:
            problems.append(f"src/{relative}: room '{room}' is not in the order of rooms (scripts/check_layout.py)")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = pathlib.PurePosixPath(match.group(1))
            if not (src / included).is_file():
                continue  # a library's header or one beside the file
            target = room_of(included)
            if target in rank and rank[target] > rank[room]:
                problems.append(
                    f'src/{relative}:{number}: includes "{included}": room {room} must not include room {target}, '
                    f"which stands above it")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) point up; the order of rooms, lowest first: {' < '.join(ROOMS)}")
        return 1
    print(f"layout: every include points down ({' < '.join(ROOMS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
