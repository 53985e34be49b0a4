# The ceiling for the terminal benchmark: runs a program on a pseudo-terminal
# and reads it in 4095-byte reads with no server in between. Prints the
# bytes as the program wrote them (carriage returns left out) and the
# seconds from the first byte to the last.
import os
import pty
import subprocess
import sys
import time

master, slave = pty.openpty()
subprocess.Popen(['sh', '-c', sys.argv[1]], stdin=slave, stdout=slave, stderr=slave,
                 start_new_session=True)
os.close(slave)
n, first, last = 0, None, None
while True:
    try:
        data = os.read(master, 4095)
    except OSError:
        break
    if not data:
        break
    last = time.monotonic()
    if first is None:
        first = last
    n += len(data) - data.count(b'\r')
print(n, (last - first) if first else 0)
