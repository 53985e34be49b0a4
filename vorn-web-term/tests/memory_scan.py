#!/usr/bin/env python3
"""Counts where texts occur in a process's writable memory, as one would
look for a password left in freed memory: its heap and anonymous mappings
(the allocator's arenas are anonymous), and apart from them its threads'
stacks (the mapping that holds each thread's stack pointer, and [stack]).
Usage: memory_scan.py PID TEXT... ; prints one count per TEXT for the
heap and anonymous mappings, a "/", then one count per TEXT for the
stacks. Mappings larger than 1 GiB are skipped (AddressSanitizer's
reserved shadow)."""
import glob
import re
import sys

pid, needles = int(sys.argv[1]), [t.encode() for t in sys.argv[2:]]
# A thread blocked in a system call shows its stack pointer here.
stack_pointers = []
for path in glob.glob(f"/proc/{pid}/task/*/syscall"):
    try:
        fields = open(path).read().split()
        if len(fields) >= 3:
            stack_pointers.append(int(fields[-2], 16))
    except (OSError, ValueError):
        pass
heap, stacks = [0] * len(needles), [0] * len(needles)
line_re = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        m = line_re.match(line.rstrip("\n"))
        if not m:
            continue
        start, end, perms, name = int(m[1], 16), int(m[2], 16), m[3], m[4]
        if not perms.startswith("rw") or end - start > 1 << 30:
            continue
        if name and name not in ("[heap]", "[stack]") and not name.startswith("[anon"):
            continue
        try:
            mem.seek(start)
            data = mem.read(end - start)
        except (OSError, ValueError, OverflowError):
            continue
        stack = name == "[stack]" or any(start <= sp < end for sp in stack_pointers)
        counts = stacks if stack else heap
        for i, needle in enumerate(needles):
            counts[i] += data.count(needle)
print(*heap, "/", *stacks)
