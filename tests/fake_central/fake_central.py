#!/usr/bin/python3
"""A fake central monitoring service for the tests, on one loopback port.

The port speaks HTTPS and plain HTTP at once (a TLS ClientHello is told apart
by its first byte), with a certificate authority made at start-up and written
to <dir>/ca.pem for the client to trust. Replies come from a JSON script that
the test may rewrite at any time; every request is appended to
<dir>/requests.jsonl before its reply is sent. Envelopes (base64 of nonce,
AES-256-GCM ciphertext and tag over a zstd frame) are opened with the
passphrase from FAKE_CENTRAL_PASSPHRASE, independently of the agent's code.

Script (<dir>/script.json):
  {"routes": {"<KEY>": [reply, ...], ...}, "refuse_tls": false}
KEY is tried as "<scheme> <METHOD> <path>", then "<METHOD> <path>", then "*".
Each request to a key takes the next reply of its list; the last one repeats.
A reply: {"status": 200, "body": "text" | "json": {...} | "body_b64": "..." |
"body_file": "/path", "headers": {...}, "delay_ms": 0, "body_delay_ms": 0,
"close": false}. "close" drops the connection without a reply. With
"refuse_tls" true, TLS handshakes are dropped (HTTPS fails, HTTP works); with
a number n, only the next n handshakes are.
"""

import base64
import datetime
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.x509.oid import NameOID
import ipaddress
import zstandard

DIR = sys.argv[1]
SCRIPT = os.path.join(DIR, "script.json")
RECORDS = os.path.join(DIR, "requests.jsonl")
LOCK = threading.Lock()
STATE = {"script_text": None, "script": {}, "counters": {}, "refused": 0}


def make_certificates():
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake central test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(DIR, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(DIR, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(DIR, "server.pem"))
    return ctx


def load_script():
    try:
        with open(SCRIPT) as f:
            text = f.read()
    except OSError:
        text = "{}"
    if text != STATE["script_text"]:
        STATE["script_text"] = text
        STATE["script"] = json.loads(text) if text.strip() else {}
        STATE["counters"] = {}
        STATE["refused"] = 0
    return STATE["script"]


def refuse_this_handshake():
    with LOCK:
        refuse = load_script().get("refuse_tls", False)
        if refuse is True or refuse is False:
            return refuse
        STATE["refused"] += 1
        return STATE["refused"] <= refuse


def next_reply(scheme, method, path):
    with LOCK:
        script = load_script()
        routes = script.get("routes", {})
        for key in ("%s %s %s" % (scheme, method, path), "%s %s" % (method, path), "*"):
            if key in routes and routes[key]:
                n = STATE["counters"].get(key, 0)
                STATE["counters"][key] = n + 1
                replies = routes[key]
                return replies[min(n, len(replies) - 1)]
    return {"status": 404, "json": {"error": "no route"}}


def open_envelope(text):
    key = hashlib.sha256(os.environ.get("FAKE_CENTRAL_PASSPHRASE", "").encode()).digest()
    sealed = base64.b64decode(text, validate=True)
    frame = AESGCM(key).decrypt(sealed[:12], sealed[12:], None)
    return zstandard.ZstdDecompressor().decompressobj().decompress(frame)


def record(entry):
    with LOCK:
        with open(RECORDS, "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        entry = {"scheme": self.server_scheme, "method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace"), "body_len": len(body)}
        if self.headers.get("X-Encrypted"):
            try:
                opened = open_envelope(body)
                entry["opened"] = opened.decode("utf-8", "replace")
                entry["opened_len"] = len(opened)
                entry["opened_sha256"] = hashlib.sha256(opened).hexdigest()
            except Exception as e:  # the test asserts on the text
                entry["open_error"] = "%s: %s" % (type(e).__name__, e)
        record(entry)
        reply = next_reply(self.server_scheme, self.command, path)
        time.sleep(reply.get("delay_ms", 0) / 1000.0)
        if reply.get("close"):
            self.close_connection = True
            return
        if "json" in reply:
            data = json.dumps(reply["json"]).encode()
        elif "body_b64" in reply:
            data = base64.b64decode(reply["body_b64"])
        elif "body_file" in reply:
            with open(reply["body_file"], "rb") as f:
                data = f.read()
        else:
            data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        headers = {"Content-Type": "application/json", "Content-Length": str(len(data))}
        headers.update(reply.get("headers", {}))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        time.sleep(reply.get("body_delay_ms", 0) / 1000.0)
        try:
            self.wfile.write(data)
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class DualServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        scheme = "http"
        if first == b"\x16":
            if refuse_this_handshake():
                return
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            scheme = "https"
        handler = type("H", (Handler,), {"server_scheme": scheme})
        handler(request, client_address, self)


def main():
    server = DualServer(("127.0.0.1", 0), Handler)
    server.tls = make_certificates()
    port_file = os.path.join(DIR, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
