#!/usr/bin/env python3
"""Fake servers for the discovery end-to-end run, inside a private network namespace only.

198.18.0.2 answers the multicast probe and is listed by the registry too (TCP on 18000, no page); 198.18.0.10 is known to the registry
only (TCP on 18000 and a server_info.php page); 127.0.0.3 is listed and takes TCP on 18000 but, being a
loopback address, must never be probed; the registry serves on 127.0.0.1:8080. Writes "ready" to the
file named by the first argument once everything listens, then serves until killed.
"""
import http.server
import json
import socket
import struct
import sys
import threading

PROBE = b"vyr-wa-doko-desu-ka"
REGISTRY = {"devices": [{"ip": "198.18.0.2", "license": "LIC-2"}, {"ip": "198.18.0.10", "license": "LIC-10"},
                        {"ip": "server.example", "license": "LIC-X"},
                        {"ip": "127.0.0.3", "license": "LIC-LOOP"}]}


def udp_responder(ip, reply):
    uni = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    uni.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    uni.bind((ip, 17001))
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Address reuse only: a port-reuse group with the program's socket would take part of its replies.
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("226.0.0.1", 17000))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("226.0.0.1"),
                                                                               socket.inet_aton("0.0.0.0")))

    def serve(sock):
        while True:
            data, peer = sock.recvfrom(2048)
            if data == PROBE:
                uni.sendto(reply, peer)
    for s in (uni, group):
        threading.Thread(target=serve, args=(s,), daemon=True).start()


def http_server(ip, port, body):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer((ip, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    udp_responder("198.18.0.2", b"vyr-kore-wa-desu|Lan|SER-2|Living room\r\n")
    listeners = []
    for ip in ("198.18.0.2", "198.18.0.10", "127.0.0.3"):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind((ip, 18000))
        tcp.listen(16)
        listeners.append(tcp)
    http_server("198.18.0.10", 80, {"quorvel_config": {"skin": " Pro ", "name": "Cellar"}})
    http_server("127.0.0.1", 8080, REGISTRY)
    with open(sys.argv[1], "w") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
