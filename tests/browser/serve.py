#!/usr/bin/env python3
"""Serves page.html on 127.0.0.1:PORT and writes the first POST to /result
into RESULT_FILE.   serve.py PORT RESULT_FILE"""
import http.server
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PORT, RESULT = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open(os.path.join(HERE, "page.html"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(RESULT + ".tmp", "wb") as out:
            out.write(body)
        os.replace(RESULT + ".tmp", RESULT)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
