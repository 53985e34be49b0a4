"""Raw HTTP/2 and WebSocket over TLS for the web terminal's tests: frames
built and read by hand, so that a test can send what a well-behaved client
library never would (requests left open, no flow-control credit, header
lists inflated through HPACK) and see exactly how the server ends a
connection (with TLS close_notify or without)."""
import base64
import os
import socket
import ssl
import struct
import time

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 4
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
_context.check_hostname = False
_context.verify_mode = ssl.CERT_NONE
_context.set_alpn_protocols(["h2"])


_http1 = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
_http1.check_hostname = False
_http1.verify_mode = ssl.CERT_NONE
_http1.set_alpn_protocols(["http/1.1"])


def connect(port, timeout=10, alpn="h2", rcvbuf=None):
    """A TLS connection; `rcvbuf` shrinks the receive buffer (before the
    connect, so that the TCP window stays small)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    context = _context if alpn == "h2" else _http1
    return context.wrap_socket(raw, suppress_ragged_eofs=False)


class SlowLink:
    """A TLS client behind a slow link: its TCP data is taken at about
    `rate` bytes a second through a small receive buffer (the server's
    socket holds the rest, as for a distant client), and what crosses is
    decrypted at once, so that an HTTP/2 client's credit goes back as soon
    as the data is through. recv() gives what one step of the link brought
    (maybe nothing yet); `closed` tells how the server ended, once it did."""

    def __init__(self, port, rate, alpn="h2", timeout=20):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        context = _context if alpn == "h2" else _http1
        self.tls = context.wrap_bio(self.incoming, self.outgoing)
        self.step, self.closed = max(1, int(rate / 10)), None
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                if not self._take(65536):
                    raise ConnectionError("closed during the handshake")
        self._flush()

    def _flush(self):
        if data := self.outgoing.read():
            self.sock.sendall(data)

    def _take(self, n):
        data = self.sock.recv(n)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()
        return len(data)

    def sendall(self, data):
        self.tls.write(data)
        self._flush()

    def recv(self):
        out = b""
        try:
            n = self._take(self.step)
            time.sleep(0.1 * n / self.step)
            while data := self.tls.read(65536):
                out += data
            self.closed = "close_notify"
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLEOFError:
            self.closed = "eof without close_notify"
        except (ConnectionError, ssl.SSLError) as e:
            self.closed = f"error: {e}"
        self._flush()
        return out


def read_to_end(sock):
    """Reads until the peer closes: (bytes read, how it closed), where how
    is "close_notify", "eof without close_notify", "reset" or "open" (no
    end within the socket's timeout)."""
    got = 0
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return got, "close_notify"
            got += len(data)
    except ssl.SSLEOFError:
        return got, "eof without close_notify"
    except ConnectionResetError:
        return got, "reset"
    except TimeoutError:
        return got, "open"
    except ssl.SSLError as e:
        return got, f"TLS error: {e.reason}"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(**values):
    ids = {"initial_window_size": SETTINGS_INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def _string(text):
    # HPACK string literal without Huffman coding (7-bit length prefix).
    data = text.encode()
    if len(data) < 127:
        return bytes([len(data)]) + data
    n, out = len(data) - 127, bytearray([127])
    while n >= 128:
        out.append(n % 128 | 128)
        n //= 128
    return bytes(out + bytes([n])) + data


def request_block(path="/", method="GET"):
    """:method, :scheme https, :path and :authority localhost, none indexed."""
    m = b"\x82" if method == "GET" else b"\x03" + _string(method)
    return m + b"\x87\x04" + _string(path) + b"\x01" + _string("localhost")


def new_field(name, value):
    """A literal field added to the dynamic table (entry 62 until the next)."""
    return b"\x40" + _string(name) + _string(value)


LAST_ADDED = b"\xbe"  # indexed field 62: the newest dynamic table entry


class Frames:
    """Reads whole frames from a socket: next() gives (kind, flags, stream,
    payload), or None once the peer has closed (`closed` tells how)."""

    def __init__(self, sock):
        self.sock, self.buf, self.closed = sock, b"", None

    def next(self):
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    head, self.buf = self.buf[:9 + length], self.buf[9 + length:]
                    sid = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                    return head[3], head[4], sid, head[9:]
            if self.closed:
                return None
            try:
                data = self.sock.recv(65536)
            except ssl.SSLEOFError:
                self.closed = "eof without close_notify"
                continue
            except (ConnectionError, ssl.SSLError) as e:
                self.closed = f"error: {e}"
                continue
            if not data:
                self.closed = "close_notify"
                continue
            self.buf += data


def ws_upgrade(sock, path):
    """Sends a WebSocket upgrade and reads the reply's head; the status."""
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                 f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 f"Sec-WebSocket-Key: {key}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(1)
        if not data:
            break
        head += data
    return int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0


def ws_read(sock):
    """One unmasked frame from the server: (opcode, payload)."""
    def exactly(n):
        out = b""
        while len(out) < n:
            data = sock.recv(n - len(out))
            if not data:
                raise EOFError
            out += data
        return out
    b0, b1 = exactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exactly(8))[0]
    return b0 & 0x0F, exactly(n)


def ws_send(sock, opcode, payload):
    """One masked frame from the client."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    # XOR as one large number: byte by byte, a 1 MB message takes Python
    # a good part of a second.
    key = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
    sock.sendall(head + mask + masked)
