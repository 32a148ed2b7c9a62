"""Ctrl-C sent to a child interpreter at a known moment."""
import signal
import subprocess
import sys
import time


def interrupt_while_waiting(code, delay, timeout=60):
    """Runs `code` in a new interpreter, which prints "waiting" just before the wait under test;
    sends it SIGINT `delay` seconds after that line. Returns (exit status, stdout, stderr)."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().strip()
        if first != "waiting":
            out, err = proc.communicate(timeout=timeout)
            raise AssertionError(f"the child did not reach its wait: {first!r}\n{out}{err}")
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err
