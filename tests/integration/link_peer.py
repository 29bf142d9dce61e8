"""The machine's process in a link test: the sandbox's guest command, so
that the links see the peer they expect. For each name that comes on the
control socket it connects to that link's stream and passes the connection
to the test, which speaks on it; with the control socket closed it waits,
as a machine would, for the run to end.

Usage: link_peer.py LINK_DIR CONTROL_SOCKET
"""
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
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            stream.connect(links + "/" + name.decode())
        except OSError:
            control.sendall(b"-")
            continue
        socket.send_fds(control, [b"+"], [stream.fileno()])
        stream.close()
    time.sleep(60)


if __name__ == "__main__":
    main()
