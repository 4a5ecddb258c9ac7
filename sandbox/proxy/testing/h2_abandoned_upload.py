#!/usr/bin/env python3
"""An HTTP/2 upload that the client abandons just as the origin answers, for the proxy's tests.

Usage: h2_abandoned_upload.py PROXY_PID PROXY_PORT

A raw HTTP/2 client posts to an origin of its own (127.0.0.1, a port the system chooses) that
does not read the body, until the proxy's task that forwards the body waits for the origin.
With the proxy stopped (SIGSTOP), the client resets the stream, then the origin reads everything
and answers; the proxy then sees, in one turn, the reset, the origin's answer and the end of its
pending write. Exits 0 once the proxy has been let go again (SIGCONT); whether it survived is for
the caller to check.
"""
import os
import signal
import socket
import struct
import sys
import time


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    # A header field as an HPACK literal without indexing, with a new name.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    origin_port = listener.getsockname()[1]

    client = socket.create_connection(("127.0.0.1", port))
    head = (literal(b":method", b"POST") + literal(b":scheme", b"http") +
            literal(b":authority", b"127.0.0.1:%d" % origin_port) + literal(b":path", b"/"))
    client.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 0x4, 1, head))
    listener.settimeout(10)
    origin, _ = listener.accept()

    # Send within the proxy's windows until it gives no more credit: the origin does not read,
    # so the forwarding task is stuck writing to it.
    connection_window = stream_window = 65535
    pending = b""
    client.settimeout(0.01)
    last_progress = time.monotonic()
    while time.monotonic() - last_progress < 1.0:
        try:
            pending += client.recv(65536)
        except socket.timeout:
            pass
        while len(pending) >= 9 and len(pending) >= 9 + int.from_bytes(pending[:3], "big"):
            length = int.from_bytes(pending[:3], "big")
            kind, flags = pending[3], pending[4]
            stream = int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF
            payload, pending = pending[9:9 + length], pending[9 + length:]
            if kind == 4 and not flags & 1:
                for at in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[at:at + 6])
                    if ident == 4:  # SETTINGS_INITIAL_WINDOW_SIZE
                        stream_window += value - 65535
                client.sendall(frame(4, 1, 0))
            elif kind == 8:
                increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                if stream == 0:
                    connection_window += increment
                else:
                    stream_window += increment
        n = min(16384, connection_window, stream_window)
        if n > 0:
            client.sendall(frame(0, 0, 1, b"u" * n))
            connection_window -= n
            stream_window -= n
            last_progress = time.monotonic()

    os.kill(pid, signal.SIGSTOP)
    try:
        client.sendall(frame(3, 0, 1, struct.pack(">I", 8)))  # RST_STREAM, CANCEL
        time.sleep(0.1)
        origin.settimeout(0.3)
        try:
            while origin.recv(1 << 20):
                pass
        except socket.timeout:
            pass
        origin.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        time.sleep(0.1)
    finally:
        os.kill(pid, signal.SIGCONT)
    time.sleep(0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
