#!/usr/bin/python3
"""Receivers of the service's notifications for its tests, on loopback.

  alert_receivers.py webhook DIR [CERT KEY]   an HTTP receiver (HTTPS with
      CERT and KEY): each POST is written to
      DIR/NNN.json with its body, its signature header and whether the
      signature verifies under the secret in DIR/secret (HMAC-SHA256, checked
      here with Python's own hmac); while DIR/fail exists it answers 503.
  alert_receivers.py smtp DIR      an SMTP server (aiosmtpd) writing each
      message to DIR/NNN.eml.
Either writes its port to DIR/port once it listens.
"""
import hashlib
import hmac
import http.server
import json
import os
import socket
import sys
import threading
import time


def write_port(directory, port):
    tmp = os.path.join(directory, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(directory, "port"))


def next_name(directory, ext, lock=threading.Lock()):
    with lock:
        n = len([f for f in os.listdir(directory) if f.endswith(ext)])
        return os.path.join(directory, "%03d%s" % (n, ext))


def webhook(directory, cert=None, key=None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if os.path.exists(os.path.join(directory, "fail")):
                self.send_response(503)
                self.end_headers()
                return
            signature = self.headers.get("X-Vardell-Signature", "")
            verified = False
            secret_file = os.path.join(directory, "secret")
            if os.path.exists(secret_file):
                with open(secret_file) as f:
                    secret = f.read().strip().encode()
                expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
                verified = hmac.compare_digest(expected, signature)
            record = {"path": self.path, "signature": signature, "verified": verified,
                      "body": json.loads(body)}
            name = next_name(directory, ".json")
            with open(name + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(name + ".tmp", name)
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    write_port(directory, server.server_address[1])
    server.serve_forever()


def smtp(directory):
    from aiosmtpd.controller import Controller

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            name = next_name(directory, ".eml")
            with open(name + ".tmp", "wb") as f:
                f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
                f.write(envelope.content)
            os.rename(name + ".tmp", name)
            return "250 OK"

    # aiosmtpd needs a port of its own: one the kernel just gave out.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port)
    controller.start()
    write_port(directory, port)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    {"webhook": webhook, "smtp": smtp}[sys.argv[1]](*sys.argv[2:])
