"""The other side of a KIVO handshake as a plain socket, doing the handshake exactly as
described: it reads every waiting packet, answers whatever it reads, sends once a second and
leaves after its answer once it has seen a stage of 1 or more. It never empties what waits
for it, so whatever KIVO leaves behind, it acts on."""

import socket
import time


def unframe(state, chunk):
    """Whole packets from the next bytes of the stream; state carries a packet begun."""
    packets = []
    for byte in chunk:
        if state["escape"]:
            state["escape"] = False
            if byte != 0x70:
                packets.append(state["current"])
                state["current"] = b""
                continue
        elif byte == 0x70:
            state["escape"] = True
            continue
        state["current"] += bytes([byte])
    return packets


def frame(data):
    return data.replace(b"p", b"pp") + b"p\x00"


def handshake(sock, player, timeout=30):
    """Runs one handshake on sock; returns the number this side settled on, or None."""
    remote = local = 0
    last_second = -1
    state = {"current": b"", "escape": False}
    deadline = time.monotonic() + timeout
    sock.settimeout(0.005)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
            if not chunk:
                return None
        except socket.timeout:
            chunk = b""
        for p in unframe(state, chunk):
            if len(p) != 7 or not p.startswith(b"PLAY"):
                break
            remote = p[6] - 48
            local = remote + 1
            if p[4] == 48 + player:
                player ^= 1
                remote = local = 0
            last_second = -1
        second = int(time.time())
        if second != last_second:
            last_second = second
            sock.sendall(frame(b"PLAY%d_%d" % (player, local)))
        if remote >= 1:
            return player
    return None
