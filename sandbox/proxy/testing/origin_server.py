#!/usr/bin/env python3
"""Origin server for the proxy's tests, on 127.0.0.1 with a port the system chooses (printed as
the first line of standard output).

Every request is answered with a JSON echo of what arrived: method, target, version, header
fields in order and the body. Special paths:
  /slow      a chunked body in two parts, 700 ms apart
  /big?n=N   N bytes of 'x' with a Content-Length
  /requests  the targets of every request seen so far, one per line
  /close     a body without length, ended by closing the connection
"""
import http.server
import json
import socketserver
import sys
import threading
import time

seen = []
seen_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def send_bytes(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Origin", "yes")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        with seen_lock:
            seen.append(self.path)
        body = self.read_body()
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first-part", b"second-part"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
                time.sleep(0.7)
            self.wfile.write(b"0\r\n\r\n")
            return
        if self.path.startswith("/big?n="):
            self.send_bytes(200, b"x" * int(self.path[7:]), "application/octet-stream")
            return
        if self.path == "/requests":
            with seen_lock:
                text = "\n".join(seen).encode()
            self.send_bytes(200, text, "text/plain")
            return
        if self.path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until-close")
            self.close_connection = True
            return
        echo = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        self.send_bytes(200, json.dumps(echo).encode())

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
