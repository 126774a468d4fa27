#!/usr/bin/env python3
"""Loopback web server for the end-to-end foreign frames.

Usage: foreign_server.py <folder> <port file> <seconds>
Serves <folder> on 127.0.0.1 at a free port, writes the port to <port file> once it accepts connections,
and ends by itself after <seconds>.
"""
import functools, http.server, os, sys, threading


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    folder, port_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=folder))
    with open(port_file + '.tmp', 'w') as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + '.tmp', port_file)
    threading.Timer(seconds, server.shutdown).start()
    server.serve_forever()


main()
