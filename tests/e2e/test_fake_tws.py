"""The fake TWS itself, spoken to as a TWS API client would: a client id stays
its owner's while the owner is connected (error 326 to every duplicate), and
is free again once the owner has gone."""

import os
import socket
import struct
import subprocess
import sys
import time

import pytest

FAKE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "tools", "fake-tws", "fake_tws.py")


def frame(fields):
    body = b"".join(str(f).encode() + b"\0" for f in fields)
    return struct.pack(">I", len(body)) + body


def read_frame(sock):
    """One message's fields, or None once the server closed the connection."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data
    head = exactly(4)
    if head is None:
        return None
    body = exactly(struct.unpack(">I", head)[0])
    return body.split(b"\0")[:-1] if body is not None else None


class Client:
    """A TWS API connection: handshake and start-API with `client_id`."""

    def __init__(self, port, client_id):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        versions = b"v100..176"
        self.sock.sendall(b"API\0" + struct.pack(">I", len(versions)) + versions)
        assert read_frame(self.sock)[0] == b"176"
        self.sock.sendall(frame([71, 2, client_id, ""]))
        self.first = read_frame(self.sock)

    def refused(self):
        """Error 326, then the end of the stream."""
        return self.first[:1] == [b"4"] and self.first[3] == b"326" and read_frame(self.sock) is None

    def close(self):
        self.sock.close()


@pytest.fixture
def fake_port():
    proc = subprocess.Popen([sys.executable, FAKE, "--market", "--port", "0"], stdout=subprocess.PIPE, text=True)
    yield int(proc.stdout.readline().split()[1])
    proc.terminate()
    proc.wait(timeout=10)


def test_a_client_id_stays_its_owners_while_the_owner_is_connected(fake_port):
    owner = Client(fake_port, 7)
    assert owner.first[:1] == [b"15"], owner.first  # managed accounts: accepted
    for _ in range(3):
        duplicate = Client(fake_port, 7)
        assert duplicate.refused(), duplicate.first
        duplicate.close()
    other = Client(fake_port, 8)
    assert other.first[:1] == [b"15"], "another id is not affected"
    other.close()
    owner.close()
    # Once the owner's end is seen, the id is free.
    for _ in range(50):
        successor = Client(fake_port, 7)
        if successor.first[:1] == [b"15"]:
            break
        successor.close()
        time.sleep(0.02)
    assert successor.first[:1] == [b"15"], successor.first
    successor.close()
