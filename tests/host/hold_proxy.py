"""A TCP relay in front of a server whose traffic a test can hold, so that a request the program
has sent is still running while the test does something else in the window.

    hold_proxy.py UPSTREAM_PORT

Listens on 127.0.0.1 at a free port and prints that port as its first line. SIGUSR1 holds every
byte in both directions from then on (what is read is kept back); SIGUSR2 lets it all through again.
The bytes pass as they are: TLS runs end to end between the program and the server."""

import signal
import socket
import sys
import threading

flowing = threading.Event()
flowing.set()


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            flowing.wait()
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def main():
    upstream = int(sys.argv[1])
    signal.signal(signal.SIGUSR1, lambda *_: flowing.clear())
    signal.signal(signal.SIGUSR2, lambda *_: flowing.set())
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        try:
            server = socket.create_connection(("127.0.0.1", upstream))
        except OSError:
            client.close()
            continue
        for a, b in ((client, server), (server, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


if __name__ == "__main__":
    main()
