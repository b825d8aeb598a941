# A local RFC 3161 time-stamping authority over HTTP for osslsigncode: each request goes to
# `openssl ts -reply` with the tsa.cnf of the current folder. Unless the file tsa_mode says
# "nonce", the request is put again without its nonce first, since the firmware accepts no token
# with a nonce. Writes the port it listens on to tsa_port.
import http.server
import os
import subprocess


def tlv(b, i):
    l = b[i + 1]
    i += 2
    if l & 0x80:
        n = l & 0x7F
        l = int.from_bytes(b[i:i + n], 'big')
        i += n
    return b[i:i + l], i + l


def imprint(request):
    body, _ = tlv(request, 0)
    _, i = tlv(body, 0)
    mi, _ = tlv(body, i)
    alg, j = tlv(mi, 0)
    oid, _ = tlv(alg, 0)
    digest, _ = tlv(mi, j)
    names = {'2b0e03021a': 'sha1', '608648016503040201': 'sha256', '608648016503040202': 'sha384',
             '608648016503040203': 'sha512'}
    return names[oid.hex()], digest.hex()


def keep_nonce():
    return os.path.exists('tsa_mode') and open('tsa_mode').read().strip() == 'nonce'


class Tsa(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        request = self.rfile.read(int(self.headers['Content-Length']))
        open('request.tsq', 'wb').write(request)
        query = 'request.tsq'
        if not keep_nonce():
            md, digest = imprint(request)
            subprocess.run(['openssl', 'ts', '-query', '-' + md, '-digest', digest, '-no_nonce', '-cert', '-out',
                            'plain.tsq'], check=True, capture_output=True)
            query = 'plain.tsq'
        subprocess.run(['openssl', 'ts', '-reply', '-config', 'tsa.cnf', '-queryfile', query, '-out', 'reply.tsr'],
                       check=True, capture_output=True)
        reply = open('reply.tsr', 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Tsa)
open('tsa_port', 'w').write(str(server.server_address[1]))
server.serve_forever()
