"""A local stand-in for the device-info service (127.0.0.1 only): the answer
depends on the serial asked for, and every request is recorded."""
import http.server
import json
import ssl
import subprocess
import threading
import time
import urllib.parse


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up mid-answer is what some tests do


class PortalServer:
    def __init__(self, documents=None, tls_dir=None):
        self.documents = dict(documents or {})
        self.requests = []
        self.stop = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                query = urllib.parse.urlsplit(self.path).query
                serial = urllib.parse.parse_qs(query).get("serial_number", [""])[0]
                server.requests.append({"path": self.path, "headers": dict(self.headers), "serial": serial})
                server.answer(self, serial)

        self.httpd = _Server(("127.0.0.1", 0), Handler)
        scheme = "http"
        if tls_dir is not None:
            cert, key = tls_dir / "cert.pem", tls_dir / "key.pem"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                           check=True, capture_output=True, timeout=60)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.port = self.httpd.server_address[1]
        self.base = f"{scheme}://127.0.0.1:{self.port}"
        self.prefix = f"{self.base}/api/public/device-profile?serial_number="
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def send(self, h, status, body, ctype="application/json", extra=()):
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(body)

    def answer(self, h, serial):
        if serial in self.documents:
            return self.send(h, 200, json.dumps(self.documents[serial]).encode())
        mode = serial.split("~")[0]
        if mode == "raw":
            return self.send(h, 200, serial.split("~", 1)[1].encode())
        if mode == "null":
            return self.send(h, 200, b"null")
        if mode == "list":
            return self.send(h, 200, b" [] ")
        if mode == "empty":
            return self.send(h, 200, b"")
        if mode == "badutf8":
            return self.send(h, 200, b'{"serial_number": "\xff\xfe"}')
        if mode == "bom":
            return self.send(h, 200, b'\xef\xbb\xbf{"a": 1}')
        if mode == "trailing":
            return self.send(h, 200, b'{"a": 1} {"b": 2}')
        if mode == "deep":
            return self.send(h, 200, b"[" * 5000 + b"]" * 5000)
        if mode in ("404", "500"):
            return self.send(h, int(mode), b'{"error": "nope"}')
        if mode == "redirect":
            return self.send(h, 302, b"", extra=[("Location", "http://device-info.example/api/public/device-profile?serial_number=x")])
        if mode == "big":
            return self.send(h, 200, b'"' + b"x" * (2 << 20) + b'"')
        if mode == "bigchunked":
            h.send_response(200)
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            chunk = b"x" * 65536
            for _ in range(40):
                h.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            h.wfile.write(b"0\r\n\r\n")
            return
        if mode == "trickle":
            h.send_response(200)
            h.send_header("Content-Length", "100000")
            h.end_headers()
            while not self.stop.is_set():
                try:
                    h.wfile.write(b" ")
                    h.wfile.flush()
                except OSError:
                    return
                time.sleep(0.2)
            return
        if mode == "hang":
            self.stop.wait(60)
            return
        return self.send(h, 200, b'{"serial": %s}' % json.dumps(serial).encode())
