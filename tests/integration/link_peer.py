"""The machine's process in a link test: the sandbox's guest command, so
that the links see the peer they expect. For each name that comes on the
control socket it connects to that link's stream and passes the connection
to the test, which speaks on it; with the control socket closed it waits,
as a machine would, for the run to end. A name "child:NAME" is connected
by a child of the peer instead, which then exits: a process of the
machine's tree that is not the machine itself.

Usage: link_peer.py LINK_DIR CONTROL_SOCKET
"""
import os
import socket
import sys
import time


def main():
    links, control_path = sys.argv[1], sys.argv[2]
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.connect(control_path)
    while True:
        name = control.recv(64)
        if not name:
            break
        name = name.decode()
        child = name.startswith("child:")
        if child and os.fork() != 0:
            os.wait()
            continue
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            stream.connect(links + "/" + name.removeprefix("child:"))
        except OSError:
            control.sendall(b"-")
        else:
            socket.send_fds(control, [b"+"], [stream.fileno()])
        stream.close()
        if child:
            os._exit(0)
    time.sleep(60)


if __name__ == "__main__":
    main()
