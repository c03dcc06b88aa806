"""A generic instrument client (PyVISA with its pure-Python backend) talks
to hmp-sim over TCP, as any SCPI tool would talk to the real supply.

Usage: pyvisa_peer.py PATH-TO-HMP-SIM. Exit 0 passed, 1 failed, 77 skipped
(pyvisa or pyvisa-py not installed).
"""
import select
import subprocess
import sys

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  the '@py' backend
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)


def first_line(proc, timeout_s=10.0):
    ready, _, _ = select.select([proc.stdout], [], [], timeout_s)
    if not ready:
        raise RuntimeError("hmp-sim printed nothing")
    return proc.stdout.readline().decode().strip()


def main():
    sim = subprocess.Popen(
        [sys.argv[1], "--tcp", "127.0.0.1:0", "--do", "set load 1 100"],
        stdout=subprocess.PIPE,
    )
    try:
        line = first_line(sim)
        prefix = "listening tcp 127.0.0.1:"
        if not line.startswith(prefix):
            raise RuntimeError(f"unexpected first line {line!r}")
        port = int(line[len(prefix):])

        rm = pyvisa.ResourceManager("@py")
        inst = rm.open_resource(f"TCPIP::127.0.0.1::{port}::SOCKET")
        inst.read_termination = "\n"
        inst.write_termination = "\n"
        inst.timeout = 5000
        checks = []
        idn = inst.query("*IDN?")
        checks.append(("*IDN?", idn.startswith("HAMEG,HMP4040,"), idn))
        for cmd in ("SYST:MIX", "INST OUT1", "VOLT 12.5", "CURR 1", "OUTP:STAT ON"):
            inst.write(cmd)
        volts = inst.query("MEAS:VOLT?")
        checks.append(("MEAS:VOLT?", volts == "12.500", volts))
        amps = inst.query("MEAS:CURR?")
        checks.append(("MEAS:CURR?", amps == "0.1250", amps))
        inst.close()
        rm.close()

        failed = [c for c in checks if not c[1]]
        for name, ok, got in checks:
            print(f"{'ok  ' if ok else 'FAIL'} {name} -> {got!r}")
        print("pyvisa peer:", "failed" if failed else "every check passed")
        return 1 if failed else 0
    finally:
        sim.terminate()
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    sys.exit(main())
