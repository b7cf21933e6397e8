"""tools/relay: the slow link of the tests and the bench, and a player's own tool. It must never
carry a friend's bytes back to the friend: not by relaying to its own port, and not when the
kernel joins a connection to a free local port with itself."""

import os
import socket
import subprocess
import sys

import pytest

from kivopty import REPO, free_port

sys.path.insert(0, os.path.join(REPO, "tools", "relay"))
import relay  # noqa: E402

RELAY = os.path.join(REPO, "tools", "relay", "relay.py")


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_a_relay_to_its_own_port_is_refused(host):
    port = free_port()
    with pytest.raises(ValueError, match="listens on port %d itself" % port):
        relay.Relay((host, port), 0, 0, listen=("127.0.0.1", port))
    done = subprocess.run([sys.executable, RELAY, "--to", "%s:%d" % (host, port), "--listen",
                           "127.0.0.1:%d" % port], capture_output=True, text=True, timeout=30)
    assert done.returncode != 0 and "itself" in done.stderr, done
    # The port was given back: a relay elsewhere can take it.
    relay.Relay(("127.0.0.1", free_port()), 0, 0, listen=("127.0.0.1", port)).stop()


def test_a_connection_joined_to_itself_is_not_taken_for_the_far_side(monkeypatch, capfd):
    """What the kernel does now and then by chance (a free port of the ephemeral range picked
    as the connection's own source), made certain: the source bound to the target's port."""
    target = ("127.0.0.1", free_port())
    real = socket.create_connection

    made = []

    def joined_to_itself(address, timeout=None, source_address=None):
        s = real(address, timeout=timeout, source_address=address)
        made.append(s.getsockname() == s.getpeername())
        return s

    monkeypatch.setattr(relay.socket, "create_connection", joined_to_itself)
    r = relay.Relay(target, 0, 0).start()
    try:
        with real(("127.0.0.1", r.port), timeout=10) as friend:
            friend.sendall(b"PLAY0")
            # Closed at once (reset, as PLAY0 was never read); with the connection taken for
            # the far side, PLAY0 came back.
            try:
                back = friend.recv(64)
            except ConnectionResetError:
                back = b""
            assert back == b""
    finally:
        r.stop()
    assert made == [True], "the kernel did not join the connection to itself"
    assert "nothing listens at %s:%d" % target in capfd.readouterr().err


def test_bytes_still_cross_to_a_real_listener():
    with socket.socket() as far:
        far.bind(("127.0.0.1", 0))
        far.listen(1)
        r = relay.Relay(far.getsockname(), 0, 0).start()
        try:
            with socket.create_connection(("127.0.0.1", r.port), timeout=10) as friend:
                friend.sendall(b"PLAY0")
                peer, _ = far.accept()
                with peer:
                    peer.settimeout(10)
                    got = b""
                    while len(got) < 5:
                        got += peer.recv(64)
                    assert got == b"PLAY0"
                    peer.sendall(b"PLAY1")
                    assert friend.recv(64) == b"PLAY1"
        finally:
            r.stop()
