"""Download sources for the offline-download tests and benchmarks: the files
of a folder with byte ranges, the same throttled under /slow/ (64 KiB/s) and
/slowN/ (N KiB/s), 404 for the rest. Prints its port, then serves until
killed."""
import http.server
import os
import re
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    root = '.'

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(False)

    def do_GET(self):
        self.serve(True)

    def serve(self, with_body):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        rate = 0
        m = re.match(r'^/slow(\d*)/(.*)$', path)
        if m:
            rate = int(m.group(1) or '64') * 1024
            path = '/' + m.group(2)
        file = os.path.normpath(os.path.join(self.root, path.lstrip('/')))
        if not file.startswith(self.root) or not os.path.isfile(file):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        size = os.path.getsize(file)
        start, end = 0, size - 1
        rng = re.match(r'^bytes=(\d*)-(\d*)$', self.headers.get('Range', ''))
        if rng and size > 0:
            if rng.group(1):
                start = int(rng.group(1))
                if rng.group(2):
                    end = min(int(rng.group(2)), size - 1)
            else:
                start = max(0, size - int(rng.group(2)))
            self.send_response(206)
            self.send_header('Content-Range', f'bytes {start}-{end}/{size}')
        else:
            self.send_response(200)
        length = max(0, end - start + 1)
        self.send_header('Content-Type', 'application/octet-stream')
        self.send_header('Accept-Ranges', 'bytes')
        self.send_header('Content-Length', str(length))
        self.end_headers()
        if not with_body:
            return
        chunk = max(1024, rate // 10) if rate else 1 << 20
        try:
            with open(file, 'rb') as f:
                f.seek(start)
                left = length
                while left > 0:
                    data = f.read(min(chunk, left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)
                    if rate:
                        self.wfile.flush()
                        time.sleep(len(data) / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    Handler.root = os.path.realpath(sys.argv[1])
    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == '__main__':
    main()
