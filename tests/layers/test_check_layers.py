#!/usr/bin/python3
"""tools/check_layers.py on copies of the driver with includes planted in them: every include
that looks up the stack or out of it fails the check, named with its file and line, and the
includes the stack allows pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check_layers.py")
DRIVER = ["port", "link", "modem", "zorlnet", "control"]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)


class PlantedIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.tree)
        for folder in DRIVER:
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(self.tree, folder))
        os.makedirs(os.path.join(self.tree, "platform"))
        shutil.copy(os.path.join(ROOT, "platform", "pc.h"), os.path.join(self.tree, "platform"))

    def plant(self, rel, line):
        """Adds the line after the file's first include (or at its end); its line number."""
        path = os.path.join(self.tree, rel)
        with open(path) as f:
            lines = f.read().split("\n")
        at = next((i + 1 for i, text in enumerate(lines) if text.startswith("#include")), len(lines))
        lines.insert(at, line)
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return at + 1

    def check_reported(self, cases):
        """Each (file, planted line, what the report says) fails the check, alone reported."""
        for rel, line, said in cases:
            with self.subTest(file=rel, include=line):
                self.setUp()
                number = self.plant(rel, line)
                r = run_check(self.tree)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"{rel}:{number}: includes {said}", r.stderr)
                # The one planted include is the only one reported.
                self.assertEqual(r.stderr.count(": includes "), 1, r.stderr)

    def test_the_copy_as_it_stands_passes(self):
        # Without this the failures below could come from the copy rather than the plant.
        r = run_check(self.tree)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_include_up_or_out_of_the_stack_fails_and_is_named(self):
        cases = [
            # file, planted line, what the report must say about it
            ("port/queue.cpp", '#include "link/framing.h"', '"link/framing.h": link/ is above port/'),
            ("port/uart.h", '#include "modem/settings.h"', '"modem/settings.h": modem/ is above port/'),
            ("link/framing.cpp", '#include "control/kivo.h"', '"control/kivo.h": control/ is above link/'),
            ("modem/settings.cpp", '#include "zorlnet/zorlcom.h"',
             '"zorlnet/zorlcom.h": zorlnet/ is above modem/'),
            ("zorlnet/launch.cpp", '#include "control/kivo.h"', '"control/kivo.h": control/ is above zorlnet/'),
            ("platform/pc.h", '#include "port/queue.h"', '"port/queue.h": port/ is above platform/pc.h'),
            # spaced out, as the preprocessor still reads it
            ("port/isr.cpp", '  #  include "control/kivo.h"', '"control/kivo.h": control/ is above port/'),
            # out of the stack altogether
            ("link/stats.cpp", '#include "platform/host/board/machine.h"',
             '"platform/host/board/machine.h", which is outside the driver\'s stack'),
            ("modem/talk.cpp", '#include "tests/unit/fake_pc.h"',
             '"tests/unit/fake_pc.h", which is outside the driver\'s stack'),
            ("port/queue.cpp", '#include "../control/kivo.h"',
             '"../control/kivo.h", which is outside the driver\'s stack'),
        ]
        self.check_reported(cases)

    def test_includes_down_or_beside_pass(self):
        cases = [
            ("control/kivo.cpp", '#include "port/queue.h"'),
            ("zorlnet/launch.cpp", '#include "modem/text.h"'),
            ("modem/talk.cpp", '#include "link/counters.h"'),
            ("link/framing.cpp", '#include "platform/pc.h"'),
            ("port/uart.cpp", '#include "queue.h"'),  # beside it, by its bare name
            ("port/isr.cpp", "#include <atomic>"),
        ]
        for rel, line in cases:
            with self.subTest(file=rel, include=line):
                self.setUp()
                self.plant(rel, line)
                r = run_check(self.tree)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_no_driver_files_is_an_error_not_a_pass(self):
        empty = tempfile.mkdtemp(prefix="layers-empty-")
        self.addCleanup(shutil.rmtree, empty)
        r = run_check(empty)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no driver files", r.stderr)


if __name__ == "__main__":
    unittest.main()

class PlantedHostIncludes(unittest.TestCase):
    """The virtual PC's floors, on a copy that has them too."""

    plant = PlantedIncludes.plant
    check_reported = PlantedIncludes.check_reported

    def setUp(self):
        PlantedIncludes.setUp(self)
        shutil.copytree(os.path.join(ROOT, "platform", "host"),
                        os.path.join(self.tree, "platform", "host"))

    def test_an_include_up_a_floor_or_out_fails_and_is_named(self):
        host = "platform/host/"
        cases = [
            (host + "board/cpu.cpp", '#include "platform/host/devices/pic.h"',
             '"platform/host/devices/pic.h": platform/host/devices/ is above platform/host/board/'),
            (host + "wires/wire_fault.cpp", '#include "platform/host/devices/uart_model.h"',
             '"platform/host/devices/uart_model.h": platform/host/devices/ is above '
             'platform/host/wires/'),
            (host + "wires/wire_tcp.cpp", '#include "platform/host/hayes/modem_wire.h"',
             '"platform/host/hayes/modem_wire.h": platform/host/hayes/ is above '
             'platform/host/wires/'),
            (host + "devices/pic.cpp", '#include "platform/host/boot.h"',
             '"platform/host/boot.h": platform/host/boot and wiring is above '
             'platform/host/devices/'),
            (host + "boot.cpp", '#include "platform/host/services/program.h"',
             '"platform/host/services/program.h": platform/host/services/ is above '
             'platform/host/boot and wiring'),
            (host + "console/console.cpp", '#include "tests/unit/fake_pc.h"',
             '"tests/unit/fake_pc.h", which is neither the virtual PC nor the driver'),
        ]
        self.check_reported(cases)

    def test_includes_down_a_floor_or_into_the_driver_pass(self):
        host = "platform/host/"
        for rel, line in [(host + "devices/pic.cpp", '#include "platform/host/wires/wire.h"'),
                          (host + "services/clock.cpp", '#include "platform/host/boot.h"'),
                          (host + "entry.cpp", '#include "platform/host/services/program.h"'),
                          (host + "wires/net.cpp", '#include "port/uart.h"')]:
            with self.subTest(file=rel, include=line):
                self.setUp()
                self.plant(rel, line)
                r = run_check(self.tree)
                self.assertEqual(r.returncode, 0, r.stderr)
