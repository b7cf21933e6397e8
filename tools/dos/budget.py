#!/usr/bin/python3
"""KIVO.EXE's interrupts-off budget: every stretch the resident part runs with interrupts off,
counted instruction by instruction on the DOS build itself, and what it costs a real PC.

  budget.py --bin DIR [--figures FILE] [--check FILE]

KIVO.EXE's own bytes are loaded into an instruction-counting x86 emulator (Debian's
python3-unicorn, real mode) at the addresses its map gives, with a scripted UART and 8259 on the
port bus, and each stretch is run from its real entry: NetISR through the game's software
interrupt and the entry stub (INT to IRET), each UART handler through its stub as a hardware
interrupt (to IRET), each queue reset and the transmitter's start by a call from the main
program (CLI to STI). Every
instruction executed with IF clear counts; a string instruction counts once, its elements
apart (a REP's iterations are the count, read from CX/ECX as it starts).

The counts become times with a stated model (CLOCKS below): ordinary instructions at each CPU's
average clocks per instruction, string elements, port accesses and interrupt entry/return at
their own cost. The table of the highest BAUD at which nothing is lost follows from the times
(UART_BUDGET below). --figures writes the lot as KEY=VALUE lines for the docs test.

Every packet's wire bytes are checked on the way (sent: the ring's contents; fetched: the record's
payload). With --check FILE it is a test: it fails once the longest stretch has grown by more than
a tenth over FILE's figure; otherwise the exit status is 0 whenever KIVO.EXE could be run.
"""

import argparse
import os
import random
import re
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
import capstone  # noqa: E402
import unicorn  # noqa: E402
from unicorn import x86_const as X  # noqa: E402

# ---- The model of a real PC -----------------------------------------------------------------
# Clocks per ordinary instruction: the processor's clock over Intel's published rating for it
# (Intel Microprocessor Quick Reference Guide: 386SX-16 2.5 MIPS, 386DX-33 11.4 MIPS,
# 486DX2-66 54 MIPS). Our code is 16-bit code full of 32-bit operand and address prefixes,
# which those ratings do not have: each prefix byte is charged one clock more (the i486's
# documented cost of a prefix; the 386 pays it in fetch bandwidth). String elements at the
# per-element clocks of the 386 and i486 Programmer's Reference Manuals (REP MOVS 4 and 3,
# REPNE SCAS 8 and 5, REP STOS 5 and 4). Every IN or OUT to the UART or the 8259 is an 8-bit
# ISA bus cycle: 1 us whatever the processor (6 bus clocks at 8.33 MHz with the standard wait
# states is 0.72 us; 1 us is the figure commonly planned with). INT n and IRET at the manuals'
# real-mode clocks (386: 37 and 22; i486: 30 and 15); a hardware interrupt adds the 8259's two
# acknowledge cycles on the bus (1 us each).
CPUS = [
    # name, MHz, clocks per instruction, per-element clocks {movs, scas, stos}, INT, IRET
    ("386SX-16", 16.0, 16.0 / 2.5, {"movs": 4, "scas": 8, "stos": 5}, 37, 22),
    ("386DX-33", 33.0, 33.0 / 11.4, {"movs": 4, "scas": 8, "stos": 5}, 37, 22),
    ("486DX2-66", 66.0, 66.0 / 54.0, {"movs": 3, "scas": 5, "stos": 4}, 30, 15),
]
IO_US = 1.0
INTA_US = 2.0

# What each chip forgives: an 8250 or 16450 holds one received character while the next one
# shifts in, so the handler must read it within one character time of its arrival; a 16550 at
# receive trigger 4 (KIVO's setting) interrupts with 4 held and overruns when the 17th
# completes, so it has 12 character times in hand. A character is 10 bits (8N1).
UART_BUDGET = {"8250": 1, "16550": 12}
BAUDS = [9600, 14400, 19200, 38400, 57600, 115200]

SEG = 0x1000        # where KIVO's PSP is put
GAME_SEG = 0x3000   # the game's stack
SENTINEL = 0x00F0   # a HLT inside the PSP: every stretch returns there
UART = 0x3F8
PAYLOAD = 36        # the payload's offset in the game record


def read_map(path):
    syms = {}
    for line in open(path, errors="replace"):
        m = re.match(r"\s+0x([0-9a-f]+)\s+([A-Za-z_][\w:]*)(\(.*\))?\s*$", line)
        if m:
            syms.setdefault(m.group(2), int(m.group(1), 16))
        m = re.match(r"\s+0x([0-9a-f]+)\s+(__\w+) = ", line)
        if m:
            syms.setdefault(m.group(2), int(m.group(1), 16))
    return syms


class Uart:
    """A scripted 8250/16550 and an 8259 that take what KIVO writes. Never kinder than the chip:
    IIR shows the highest source pending, THRE is cleared by reading IIR or writing THR."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.rx = []
        self.rls = False
        self.thre = False
        self.sent = []

    def inp(self, port):
        r = port - UART
        if r == 0:
            return self.rx.pop(0) if self.rx else 0
        if r == 2:
            hi = 0xC0 if self.fifo else 0
            if self.rls:
                return hi | 0x06
            if self.rx:
                return hi | 0x04
            if self.thre:
                self.thre = False
                return hi | 0x02
            return hi | 0x01
        if r == 5:
            v = 0x60 | (0x01 if self.rx else 0) | (0x02 if self.rls else 0)
            self.rls = False
            return v
        return 0xFF

    def outp(self, port, value):
        if port == UART:
            self.sent.append(value)


class Machine:
    def __init__(self, bin_dir):
        exe = open(os.path.join(bin_dir, "KIVO.EXE"), "rb").read()
        self.syms = read_map(os.path.join(bin_dir, "KIVO.map"))
        self.image = exe[32:]
        self.md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_16)
        self.decoded = {}
        self.on_isr_stack = False
        self.lowest_sp = 0xFFFF

    def sym(self, name):
        return self.syms[name]

    def fresh(self, fifo):
        uc = unicorn.Uc(unicorn.UC_ARCH_X86, unicorn.UC_MODE_16)
        uc.mem_map(0, 1 << 20)
        base = SEG * 16
        uc.mem_write(base + 0x100, self.image)
        uc.mem_write(base + SENTINEL, b"\xf4")
        uc.mem_write(base + self.sym("dos_data_seg"), SEG.to_bytes(2, "little"))
        table = base + self.sym("dos_isr_table")
        for slot, fn in enumerate(("NetISR", "isr_8250", "isr_16550")):
            uc.mem_write(table + 4 * slot, self.sym(fn).to_bytes(4, "little"))
        self.put16(uc, "uart", UART)
        self.put16(uc, "irqintnum", 0x0C)
        self.uc, self.uart = uc, Uart(fifo)
        uc.hook_add(unicorn.UC_HOOK_INSN, self._in, None, 1, 0, X.UC_X86_INS_IN)
        uc.hook_add(unicorn.UC_HOOK_INSN, self._out, None, 1, 0, X.UC_X86_INS_OUT)
        uc.hook_add(unicorn.UC_HOOK_CODE, self._step)
        return uc

    def _in(self, uc, port, size, user):
        self.io += 1
        return self.uart.inp(port) if UART <= port < UART + 8 else 0xFF

    def _out(self, uc, port, size, value, user):
        self.io += 1
        self.uart.outp(port, value)

    def _step(self, uc, address, size, user):
        if_off = not (uc.reg_read(X.UC_X86_REG_EFLAGS) & 0x200)
        if self.on_isr_stack:
            self.lowest_sp = min(self.lowest_sp, uc.reg_read(X.UC_X86_REG_SP))
        insn = self.decoded.get(address)
        if insn is None:
            code = bytes(uc.mem_read(address, 16))
            i = next(self.md.disasm(code, address))
            prefixes = 0  # operand- and address-size prefixes among the leading prefix bytes
            for b in i.bytes:
                if b not in (0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65):
                    break
                prefixes += b in (0x66, 0x67)
            insn = (i.mnemonic, prefixes, i.op_str)
            self.decoded[address] = insn
        mnem, prefixes, ops = insn
        if address == self.last and mnem.startswith("rep"):
            return  # the next element of a string instruction already counted
        self.last = address
        self.end_string(uc)
        if not if_off and mnem != "cli":
            if self.run_len:
                self.stretches.append(self.current())
                self.run_len = 0
            return
        if not self.run_len:
            self.counts = {"insns": 0, "prefixes": 0, "io": 0, "movs": 0, "scas": 0, "stos": 0,
                           "int": 0, "iret": 0}
            self.io_at_start = self.io
        self.run_len += 1
        c = self.counts
        c["insns"] += 1
        c["prefixes"] += prefixes
        if mnem.startswith("rep"):
            # Its elements are what it took off the count, seen at the next instruction.
            wide = "e" in ops or prefixes  # the count is ECX under an address-size prefix
            reg = X.UC_X86_REG_ECX if wide else X.UC_X86_REG_CX
            self.string = (mnem.split()[-1][:4], reg, uc.reg_read(reg))
        if mnem == "iret":
            c["iret"] += 1

    def end_string(self, uc):
        if self.string:
            kind, reg, start = self.string
            self.counts[kind] += start - uc.reg_read(reg)
            self.string = None

    def current(self):
        c = dict(self.counts)
        c["io"] = self.io - self.io_at_start
        return c

    def run(self, start_ip, setup_stack):
        uc = self.uc
        self.io = 0
        self.last = None
        self.string = None
        self.run_len = 0
        self.stretches = []
        for r in (X.UC_X86_REG_CS, X.UC_X86_REG_DS, X.UC_X86_REG_ES, X.UC_X86_REG_SS):
            uc.reg_write(r, SEG)
        setup_stack(uc)
        uc.emu_start(SEG * 16 + start_ip, SEG * 16 + SENTINEL, count=2_000_000)
        if self.run_len:
            self.stretches.append(self.current())
        return self.stretches

    # An interrupt as the processor takes it: FLAGS, CS, IP pushed on the interrupted stack,
    # IF cleared; CS:IP at the stub (whose IRET comes back to the sentinel).
    def interrupt(self, slot, software):
        stub = int.from_bytes(self.uc.mem_read(SEG * 16 + self.sym("dos_isr_stubs") + 2 * slot, 2),
                              "little")

        def stack(uc):
            uc.reg_write(X.UC_X86_REG_SS, GAME_SEG)
            sp = 0xFFF0
            for word in (0x0202, SEG, SENTINEL):
                sp -= 2
                uc.mem_write(GAME_SEG * 16 + sp, word.to_bytes(2, "little"))
            uc.reg_write(X.UC_X86_REG_ESP, sp)
            uc.reg_write(X.UC_X86_REG_EFLAGS, 0x0002)

        self.on_isr_stack = True
        stretches = self.run(stub, stack)
        self.on_isr_stack = False
        assert len(stretches) == 1, stretches
        s = stretches[0]
        s["int"] = 1 if software else 0
        s["hw"] = 0 if software else 1
        if software:
            s["insns"] += 1  # the game's INT instruction itself
        return s

    # A call from the main program (interrupts on), the argument 32 bits on the stack.
    def call(self, fn, arg):
        def stack(uc):
            sp = self.sym("__stack_top") - 16
            for value in (arg, SENTINEL):
                sp -= 4
                uc.mem_write(SEG * 16 + sp, value.to_bytes(4, "little"))
            uc.reg_write(X.UC_X86_REG_ESP, sp)
            uc.reg_write(X.UC_X86_REG_EFLAGS, 0x0202)

        stretches = self.run(self.sym(fn), stack)
        assert len(stretches) == 1, stretches
        s = stretches[0]
        s["hw"] = 0
        return s

    # ---- KIVO's data ----
    def put16(self, uc, name, value, offset=0):
        uc.mem_write(SEG * 16 + self.sym(name) + offset, (value & 0xFFFF).to_bytes(2, "little"))

    def get16(self, name, offset=0):
        return int.from_bytes(self.uc.mem_read(SEG * 16 + self.sym(name) + offset, 2), "little",
                              signed=True)

    def queue(self, name, write_at, read_at, count, data=b""):
        uc = self.uc
        self.put16(uc, name, write_at, 0)
        self.put16(uc, name, read_at, 2)
        self.put16(uc, name, count, 4)
        at = read_at
        for b in data:
            uc.mem_write(SEG * 16 + self.sym(name) + 6 + at, bytes([b]))
            at = (at + 1) % 2048

    def queue_bytes(self, name, start, count):
        raw = bytes(self.uc.mem_read(SEG * 16 + self.sym(name) + 6, 2048))
        return bytes(raw[(start + i) % 2048] for i in range(count))


def framed(payload):
    return payload.replace(b"\x70", b"\x70\x70") + b"\x70\x00"


def packets():
    rnd = random.Random(28)
    return {
        "random": bytes(rnd.randrange(256) for _ in range(512)),
        "0x70": b"\x70" * 512,
        "alternate": b"\x70\x41" * 256,  # the most runs a packet can have
        "smallest": b"",
    }


def self_check(m):
    """What the counting relies on, shown on a snippet of known length: each instruction hooked
    once, a REP's elements taken from its count, IF read as the processor has it."""
    uc = m.fresh(fifo=False)
    code = bytes([0xFA,                    # cli
                  0xB9, 0x05, 0x00,        # mov cx, 5
                  0xBE, 0x00, 0x02,        # mov si, 0x200
                  0xBF, 0x00, 0x03,        # mov di, 0x300
                  0xF3, 0xA4,              # rep movsb
                  0xB0, 0x70,              # mov al, 0x70
                  0xB9, 0x09, 0x00,        # mov cx, 9
                  0xF2, 0xAE,              # repne scasb (finds it third)
                  0xFB,                    # sti
                  0x90,                    # nop
                  0xF4])                   # hlt
    uc.mem_write(SEG * 16 + 0x300 + 5, b"\x00\x00\x70")
    uc.mem_write(SEG * 16 + 0x180, code)
    m.decoded.clear()

    def stack(uc):
        uc.reg_write(X.UC_X86_REG_ESP, 0xFF00)
        uc.reg_write(X.UC_X86_REG_EFLAGS, 0x0202)
        uc.reg_write(X.UC_X86_REG_ECX, 0)

    stretches = m.run(0x180, stack)
    m.decoded.clear()
    assert len(stretches) == 1, stretches
    c = stretches[0]
    assert (c["insns"], c["movs"], c["scas"]) == (9, 5, 3), c  # CLI to STI, both counted


def measure(bin_dir, check=True):
    m = Machine(bin_dir)
    self_check(m)
    rec = "zorlcom"
    out = {}

    # NetISR sending: into an empty outque at the ring's start and across its end, and into
    # one so full that the exact framed size must be worked out first.
    for kind, payload in packets().items():
        worst = None
        for write_at, held in ((0, 0), (2048 - 300, 0), (1100, 1100)):
            m.fresh(fifo=True)
            m.queue("outque", write_at, (write_at - held) % 2048, held)
            m.put16(m.uc, rec, 1, 6)
            m.put16(m.uc, rec, len(payload), 10)
            m.uc.mem_write(SEG * 16 + m.sym(rec) + PAYLOAD, payload)
            s = m.interrupt(0, software=True)
            if check:
                # The ring keeps the byte the transmitter was started with.
                got = m.queue_bytes("outque", write_at, len(framed(payload)))
                assert got == framed(payload), f"send {kind}: the wire bytes differ"
                if held == 0:
                    assert bytes(m.uart.sent) == framed(payload)[:1], f"send {kind}: not started"
            if worst is None or s["insns"] > worst["insns"]:
                worst = s
        out[f"netisr_send_{kind}"] = worst

    # NetISR receiving: the packet's wire form in inque from the ring's start and across its
    # end, and with more bytes behind it up to a nearly full ring (ReadPacket's short steps).
    for kind, payload in packets().items():
        wire = framed(payload)
        worst = None
        for read_at, behind in ((0, 0), (2048 - 300, 0), (0, 2040 - len(wire))):
            m.fresh(fifo=True)
            data = wire + bytes(range(1, 256)) * 8
            data = data[:len(wire) + max(behind, 0)]
            m.queue("inque", (read_at + len(data)) % 2048, read_at, len(data), data)
            m.put16(m.uc, "newpacket", 1)
            m.put16(m.uc, rec, 2, 6)
            s = m.interrupt(0, software=True)
            if check:
                assert m.get16(rec, 8) == 1 and m.get16(rec, 10) == len(payload), f"get {kind}"
                got = bytes(m.uc.mem_read(SEG * 16 + m.sym(rec) + PAYLOAD, len(payload)))
                assert got == payload, f"get {kind}: the packet differs"
            if worst is None or s["insns"] > worst["insns"]:
                worst = s
        out[f"netisr_get_{kind}"] = worst

    # NetISR receiving what no packet can be: a ring nearly full of wire bytes with no
    # terminator, a partner's flood (the packet's excess is counted, not stored).
    for kind, pattern in (("flood", bytes(range(1, 0x70)) * 20), ("flood_0x70", b"\x70\x70\x41" * 700)):
        m.fresh(fifo=True)
        data = pattern[:2040]
        m.queue("inque", len(data), 0, len(data), data)
        m.put16(m.uc, "newpacket", 1)
        m.put16(m.uc, rec, 2, 6)
        out[f"netisr_get_{kind}"] = m.interrupt(0, software=True)
        if check:
            assert m.get16(rec, 8) == -1, f"get {kind}: a packet out of a flood"

    # A packet that arrives in two pieces, cut at every place near its escapes: the state
    # between two calls (an escape byte last in the first piece) must carry over.
    if check:
        payload = b"\x41\x70\x70\x42\x70" + bytes(range(40)) + b"\x70"
        wire = framed(payload)
        for cut in range(1, len(wire)):
            m.fresh(fifo=True)
            m.queue("inque", cut, 0, cut, wire[:cut])
            m.put16(m.uc, "newpacket", 1)
            m.put16(m.uc, rec, 2, 6)
            m.interrupt(0, software=True)
            assert m.get16(rec, 8) == -1, f"a packet before its end (cut {cut})"
            held = m.get16("inque", 4)
            m.queue("inque", len(wire), cut, held + len(wire) - cut, wire[cut:])
            m.put16(m.uc, rec, 2, 6)
            m.interrupt(0, software=True)
            got = bytes(m.uc.mem_read(SEG * 16 + m.sym(rec) + PAYLOAD, len(payload)))
            assert m.get16(rec, 8) == 1 and got == payload, f"cut {cut}: the packet differs"

    # Each UART handler at its longest pass: a line status to report, the received bytes (one
    # on an 8250, a full FIFO of 16 on a 16550), the transmitter empty with outque holding
    # more than a FIFO's worth; inque near the ring's end and outque across it.
    for chip, slot, fifo, rx in (("8250", 1, False, 1), ("16550", 2, True, 16)):
        worst = None
        for in_count in (0, 2047):
            m.fresh(fifo=fifo)
            m.uart.rx = list(range(0x41, 0x41 + rx))
            m.uart.rls = True
            m.uart.thre = True
            m.queue("inque", (2040 + in_count) % 2048, 2040, in_count)
            m.queue("outque", 10, 2040, 18, bytes(range(18)))
            s = m.interrupt(slot, software=False)
            if worst is None or s["insns"] > worst["insns"]:
                worst = s
        out[f"isr_{chip}"] = worst

    # The transmitter's start from the main program (write_buffer's), outque holding bytes.
    m.fresh(fifo=True)
    m.queue("outque", 60, 50, 10, bytes(range(10)))
    out["jump_start"] = m.call("jump_start", 0)
    if check:
        assert m.uart.sent == [0] and m.get16("outque", 4) == 9, "jump_start"

    # The queue resets, called from the main program.
    for name in ("inque", "outque"):
        m.fresh(fifo=True)
        m.queue(name, 100, 50, 50)
        out[f"reset_{name}"] = m.call("reset_queue", SEG * 0 + m.sym(name))
        if check:
            assert m.get16(name, 4) == 0 and m.get16(name, 2) == 100, "reset"
    # The interrupt stack's deepest use over every stretch above (the handlers never nest).
    global isr_stack_use
    isr_stack_use = m.sym("__isr_stack_top") - m.lowest_sp
    return out


isr_stack_use = None


def microseconds(s, cpu):
    name, mhz, cpi, element, int_clk, iret_clk = cpu
    clocks = (s["insns"] - s["io"] - s["int"] - s["iret"]) * cpi + s["prefixes"]
    clocks += sum(s[k] * element[k] for k in element)
    clocks += s["int"] * int_clk + s["hw"] * int_clk + s["iret"] * iret_clk
    return clocks / mhz + s["io"] * IO_US + s["hw"] * INTA_US


# The handler's own steps from its interrupt to the reading of the first received byte: the
# stub's entry and one pass's look at IIR, measured as the receive-only pass's share.
def baud_table(out):
    rows = []
    longest = max(out, key=lambda k: out[k]["insns"])
    # A game's stretches: a flood is no game, and the handler is counted on its own.
    game = [k for k in out if not k.startswith("isr_") and "flood" not in k]
    for cpu in CPUS:
        off_us = max(microseconds(out[k], cpu) for k in game)
        for chip, chars in UART_BUDGET.items():
            handler_us = microseconds(out[f"isr_{chip}"], cpu)
            best = None
            for baud in BAUDS:
                char_us = 10e6 / baud
                # The worst wait for the handler: the longest other stretch, then the handler's
                # own longest pass (it may be serving the other sources first).
                if off_us + handler_us <= chars * char_us:
                    best = baud
            rows.append((cpu[0], chip, best, off_us, handler_us, chars))
    return rows, longest


CHIP_NAMES = {"8250": "8250/16450", "16550": "16550"}


def table_rows(out):
    """PLAYING.md's table, one Markdown row per CPU and chip."""
    rows, _ = baud_table(out)
    text = []
    for cpu, chip, best, off_us, handler_us, chars in rows:
        held = f"{chars} character" + ("s" if chars > 1 else "")
        if best:
            why = (f"interrupts off up to {off_us / 1000:.2f} ms, then the handler's "
                   f"{handler_us:.0f} us: within the {held} the chip holds "
                   f"({chars * 10e3 / best:.2f} ms at {best})")
        else:
            why = (f"interrupts off up to {off_us / 1000:.2f} ms, more than the {held} the chip "
                   f"holds even at 9600 ({chars * 10e3 / 9600:.2f} ms)")
        text.append(f"| {cpu} | {CHIP_NAMES[chip]} | {best or 'none'} | {why} |")
    return text


def figures(out):
    rows, longest = baud_table(out)
    lines = [f"insns.{k}={s['insns']}" for k, s in out.items()]
    lines += [f"us.{c[0]}.{k}={microseconds(s, c):.1f}" for k, s in out.items() for c in CPUS]
    lines += [f"longest={longest}", f"longest.insns={out[longest]['insns']}"]
    lines += [f"isr_stack.deepest={isr_stack_use}"]
    lines += [f"baud.{cpu}.{chip}={best or 0}" for cpu, chip, best, *_ in rows]
    return lines


def read_figures(path):
    return dict(line.strip().split("=", 1) for line in open(path)
                if "=" in line and not line.startswith("#"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--figures", help="write the figures here")
    ap.add_argument("--check", metavar="FILE",
                    help="fail if the longest stretch has grown by more than 10%% over FILE's")
    a = ap.parse_args()
    out = measure(a.bin)
    rows, longest = baud_table(out)
    print(f"{'stretch':24} {'instr':>6} {'prefix':>6} {'I/O':>4} {'movs':>5} {'scas':>5} {'stos':>5}  "
          + "  ".join(f"{c[0]:>10}" for c in CPUS))
    for k, s in out.items():
        times = "  ".join(f"{microseconds(s, c):8.1f}us" for c in CPUS)
        print(f"{k:24} {s['insns']:6} {s['prefixes']:6} {s['io']:4} {s['movs']:5} {s['scas']:5}"
              f" {s['stos']:5}  {times}")
    print(f"\nlongest stretch: {longest}, {out[longest]['insns']} instructions")
    print(f"deepest use of the interrupt stack: {isr_stack_use} bytes")
    print("\nhighest BAUD with nothing lost, 512-byte packets (PLAYING.md's rows):")
    print("\n".join(table_rows(out)))
    if a.figures:
        with open(a.figures, "w") as f:
            f.write("# Written by tools/dos/budget.py --figures from KIVO.EXE; read by the docs test\n"
                    "# and the budget test (tests/dos).\n")
            f.write("\n".join(figures(out)) + "\n")
    if a.check:
        stated = int(read_figures(a.check)["longest.insns"])
        now = out[longest]["insns"]
        print(f"longest stretch {now} instructions; stated {stated}, limit {stated * 1.1:.0f}")
        if now > stated * 1.1:
            print(f"FAIL: {longest} takes {now} instructions, more than 10% over {stated}")
            sys.exit(1)


if __name__ == "__main__":
    main()
