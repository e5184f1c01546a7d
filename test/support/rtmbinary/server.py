# Stand-in of the python runtime's server.py: records its start like twrtmstub and answers
# every connection on POSIX_LISTEN_ADDR with "<pid> 0 0".
import os
import socket
import sys

data = sys.stdin.buffer.read()
rec = os.environ.get("STUB_RECORD", "")
pid = str(os.getpid())
if rec:
    with open(os.path.join(rec, "stdin." + pid), "wb") as f:
        f.write(data)
    groups = ",".join(str(g) for g in os.getgroups())
    with open(os.path.join(rec, "start." + pid), "w") as f:
        f.write("%s %d %d %d %s\n" % (pid, os.getpgrp(), os.getuid(), os.getgid(), groups))
    with open(os.path.join(rec, "argv." + pid), "w") as f:
        f.write("\n".join(sys.argv))
host, port = os.environ["POSIX_LISTEN_ADDR"].rsplit(":", 1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, int(port)))
s.listen(16)
print("server.py %s listening" % pid, flush=True)
while True:
    c, _ = s.accept()
    c.sendall((pid + " 0 0\n").encode())
    c.close()
