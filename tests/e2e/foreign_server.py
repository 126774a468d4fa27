#!/usr/bin/env python3
"""Loopback web server for the end-to-end foreign frames.

Usage: foreign_server.py <folder> <port file> <seconds>
Serves <folder> on 127.0.0.1 at a free port, writes the port to <port file> once it accepts connections,
and ends by itself after <seconds>. A POST (from any origin, any headers) is answered with the request's headers
as JSON, so a page can see what a request carried.
"""
import functools, http.server, json, os, sys, threading


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def cors(self):
        self.send_header('Access-Control-Allow-Origin', '*')
        self.send_header('Access-Control-Allow-Methods', 'POST')
        self.send_header('Access-Control-Allow-Headers', self.headers.get('Access-Control-Request-Headers') or '*')

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length') or 0))
        body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
        self.send_response(200)
        self.cors()
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    folder, port_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=folder))
    with open(port_file + '.tmp', 'w') as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + '.tmp', port_file)
    threading.Timer(seconds, server.shutdown).start()
    server.serve_forever()


main()
