"""The TCP port a helper process listens on, read from its descriptors and /proc/net/tcp, for tests that
start peers on port 0."""
import os
import re
import time


def listening_port(pid, limit=60.0):
    end = time.time() + limit
    while time.time() < end:
        inodes = set()
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                m = re.match(r"socket:\[(\d+)\]", target)
                if m:
                    inodes.add(m.group(1))
        except OSError:
            pass
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[3] == "0A" and parts[9] in inodes:
                    return int(parts[1].split(":")[1], 16)
        time.sleep(0.05)
    raise RuntimeError("no listening port for %d" % pid)
