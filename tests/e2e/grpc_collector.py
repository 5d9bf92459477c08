"""An OTLP/gRPC trace collector on 127.0.0.1 for the whole-program tests.

Usage: grpc_collector.py PORT_FILE RECORD_DIR [CERT KEY]. With a PEM certificate and key it
listens over TLS (ALPN h2), else in the clear. Serves TraceService/Export through a generic
handler that keeps each request message as raw bytes in RECORD_DIR/<n>.bin (n from 1, in
arrival order), together with its metadata as RECORD_DIR/<n>.meta (one "key: value" a line),
and answers an empty ExportTraceServiceResponse. The port goes to PORT_FILE once it listens.
"""
import os
import sys
import threading
from concurrent import futures

import grpc

METHOD = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"


def main():
    port_file, record_dir = sys.argv[1], sys.argv[2]
    os.makedirs(record_dir, exist_ok=True)
    lock = threading.Lock()
    count = [0]

    def export(request, context):
        with lock:
            count[0] += 1
            n = count[0]
        with open(os.path.join(record_dir, "%d.meta" % n), "w") as f:
            for key, value in context.invocation_metadata():
                f.write("%s: %s\n" % (key, value))
        tmp = os.path.join(record_dir, "%d.tmp" % n)
        with open(tmp, "wb") as f:
            f.write(request)
        os.rename(tmp, os.path.join(record_dir, "%d.bin" % n))
        return b""

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            if details.method != METHOD:
                return None
            return grpc.unary_unary_rpc_method_handler(export)

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((Handler(),))
    if len(sys.argv) > 4:
        with open(sys.argv[3], "rb") as cert, open(sys.argv[4], "rb") as key:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, port_file)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
