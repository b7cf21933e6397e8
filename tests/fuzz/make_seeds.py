#!/usr/bin/python3
"""Writes the small seed corpus of each fuzz target (run once; the files are committed)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame(p):
    return p.replace(b"\x70", b"\x70\x70") + b"\x70\x00"


cfg = (b"INIT1=ATZ\r\nINIT2=AT&F\r\nHANGUP=ATH0\r\nCONFIG=my.cfg\r\nDEVPARM=count=5 size=8\r\n"
       b"BAUD=57600\r\nDIAL=5551234\r\nCOM=2\r\nIRQ=3\r\nPORT=0x2f8\r\nVECTOR=0x61\r\n"
       b"LOADGAME=2\r\nEPISODE=3\r\nMAP=9\r\nSKILL=5\r\nPLAYER=1\r\nPULSEDIAL=1\r\n"
       b"DEATHMATCH=1\r\nNOMONSTERS=1\r\nRESPAWN=1\r\nNAME=bob\r\nNUMBER=777\r\n")
put("config", "full", b"\x00" + cfg)
put("config", "bad_values", b"\xc0" + b"BAUD=1200\nCOM=9\nEPISODE=0\nMAP=10\nSKILL=-4\n"
    b"LOADGAME=6\nPLAYER=7\nVECTOR=0x1ff\nPORT=0xffffff\nIRQ=99999999\n")
put("config", "short_lines", b"\x80" + b"D\nDIAL\nDIAL=\nINIT1\nC\nCONFIG\nP\nPO\nV\n\x1agone")
put("config", "long_line", b"\x20" + b"DEVPARM=" + b"w " * 200 + b"\nDIAL=" + b"9" * 300)

put("readpacket", "two_packets", b"\x00\x00" + bytes([3]) + frame(b"hello") + frame(b"p\x70q"))
put("readpacket", "near_wrap", b"\xf0\x07" + bytes([40]) + frame(bytes(range(256))) +
    bytes([2]) + frame(b"x" * 10))
put("readpacket", "oversize", b"\x10\x00" + bytes([255]) + b"a" * 600 + b"\x70\x00" + b"z" * 1600)
put("readpacket", "overrun", b"\x00\x01" + bytes([255]) + b"\x70" * 2100)

def rec(p):
    return struct.pack("<H", len(p)) + p
put("roundtrip", "mixed", b"\x05\x00" + rec(b"") + rec(b"abc") + rec(b"\x70" * 40) +
    rec(bytes(range(256)) * 2) + struct.pack("<H", 0xFD01) + struct.pack("<H", 0xFD10))
put("roundtrip", "escapes_at_wrap", b"\xff\x07" + rec(b"\x70\x00\x70\x70\x00") + rec(b"\x00" * 512))

book = b"NAME=alice\r\nNUMBER=5550100\r\nNAME=bob\r\nNUMBER=5550199 ext\r\n"
put("modem", "book_name", bytes([0, 0, 0]) + b"bob".ljust(16) + struct.pack("<H", len(book)) + book
    + b"ATDT5550199\r\nCONNECT 9600\r\n")
put("modem", "stored_busy", bytes([1, 7]) + b"5551234" + bytes([0]) + b" " * 16 +
    struct.pack("<H", len(book)) + book + b"ATDT5551234\r\nBUSY\r\nNO CARRIER\r\n")
put("modem", "long_lines", bytes([2, 0, 0]) + b"99999999999".ljust(16) + struct.pack("<H", 0) +
    b"C" * 200 + b"\r\n\x01\x02CONNECT\r\n")

put("launch", "everything", b"\x00" + b"1\n1\n1\n3\n9\n5\n2\nwarp=3 count=5\ncount=9\nmy game.cfg\n")
put("launch", "defaults", b"\x01" + b"\n\n\n\n\n\n\n\n\n\n")
put("launch", "empty_words", b"\x00" + b"x\n99999\n-5\n1\n1\n3\n-1\na  b \n\n\n")
put("launch", "many_words", b"\x00" + b"\n\n\n\n\n\n\n" + b"w " * 120 + b"\n\ncfg\n")
put("launch", "minus_one", b"\x00" + b"0\n0\n0\n2\n2\n1\n5\n-1\nkeep me\n\n")

put("keys", "arrows", b"\x01" + b"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOP\x1b[15~\x1b[24~\x1b[[A")
put("keys", "text", b"\x00" + b"hello\r\nworld\x7f\x08\t\x00\x1b")
put("keys", "malformed", b"\x03" + b"\x1b[1;5" + b"9" * 20 + b"\x1b[\x01\x1bx\x1b[99~\x1b[Z")
