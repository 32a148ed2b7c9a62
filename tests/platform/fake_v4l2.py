"""A fake V4L2 device tree (/dev nodes and sysfs links) for the backend tests.

Nodes are plain files; the test-only preload library answers the V4L2
requests on them from a sidecar file "<node>.v4l2" (see tests/native/v4l2_shim.cpp).
Run code that issues those requests through `run_with_shim`.
"""
import json
import os
import pathlib
import subprocess
import sys

SHIM = pathlib.Path(__file__).resolve().parent.parent / "native" / "libnyro_v4l2_shim.so"

CAP_CAPTURE = 0x84A00001  # video capture, streaming, device caps present
NODE_CAPTURE = 0x04200001
NODE_METADATA = 0x04A00000  # a UVC metadata node: no video capture


class FakeTree:
    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.dev = self.root / "dev"
        self.sys = self.root / "sys"
        self.dev.mkdir(parents=True, exist_ok=True)
        (self.sys / "class" / "video4linux").mkdir(parents=True, exist_ok=True)

    def node(self, name, product=None, *, capabilities=CAP_CAPTURE, device_caps=NODE_CAPTURE, usb=True,
             depth=2, controls=(), querycap_errno=0):
        """A video node. `product` is the USB product file's content (text or bytes; None for no file).
        `depth` is how many directories the USB device sits above the node's device folder."""
        path = self.dev / name
        path.write_bytes(b"")
        lines = ["driver uvcvideo", "card Fake Camera", f"capabilities {capabilities:#x}",
                 f"device_caps {device_caps:#x}"]
        if querycap_errno:
            lines.append(f"querycap_errno {querycap_errno}")
        for cid, value, lo, hi in controls:
            lines.append(f"ctrl {cid:#010x} {value} {lo} {hi}")
        pathlib.Path(str(path) + ".v4l2").write_text("\n".join(lines) + "\n")
        usb_dir = self.sys / "devices" / "pci0000:00" / f"usb-{name}"
        iface = usb_dir
        for i in range(depth):
            iface = iface / f"level{i}"
        iface.mkdir(parents=True, exist_ok=True)
        if usb:
            (usb_dir / "idVendor").write_text("1d6b\n")
            if product is not None:
                data = product if isinstance(product, bytes) else product.encode()
                (usb_dir / "product").write_bytes(data)
        link = self.sys / "class" / "video4linux" / name
        link.mkdir(exist_ok=True)
        os.symlink(iface, link / "device")
        return str(path)

    def dangling(self, name):
        path = self.dev / name
        os.symlink(self.root / "gone", path)
        return str(path)

    def sets(self, name):
        log = pathlib.Path(str(self.dev / name) + ".log")
        return log.read_text().split("\n")[:-1] if log.exists() else []


def run_with_shim(tree, code, timeout=120):
    """Runs `code` in a fresh interpreter with the preload library over `tree`;
    the code prints one JSON value, which is returned."""
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(SHIM)) if p)
    env = dict(os.environ, LD_PRELOAD=preload, NYRO_FAKE_V4L2_ROOT=str(tree.root))
    prelude = (
        "import json, sys\n"
        "import nyro_camera_sdk.platform.linux as L\n"
        f"L._DEV_ROOT = {str(tree.dev)!r}\n"
        f"L._SYSFS_ROOT = {str(tree.sys)!r}\n"
    )
    proc = subprocess.run([sys.executable, "-c", prelude + code], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])
