"""The GPU runtime-library preload: only the interpreter's site folders, failures dropped."""
import sys
import types

import pytest

import nyro_camera_sdk.platform.linux as L


@pytest.fixture
def sites(tmp_path, monkeypatch):
    glob = [tmp_path / "g1", tmp_path / "g2"]
    user = tmp_path / "user"
    for p in glob + [user]:
        p.mkdir()
    monkeypatch.setattr("site.getsitepackages", lambda: [str(p) for p in glob])
    monkeypatch.setattr("site.getusersitepackages", lambda: str(user))
    calls = []
    ort = types.ModuleType("onnxruntime")
    ort.preload_dlls = lambda **kw: calls.append(kw)
    monkeypatch.setitem(sys.modules, "onnxruntime", ort)
    return glob, user, calls, ort


@pytest.mark.parametrize("layout, preloaded", [
    (None, False),
    ("g2/nvidia/cudnn", False),
    ("g1/nvidia/cudnn/lib:file", False),
    ("user/nvidia/cudnn/lib", True),
    ("g2/nvidia/cudnn/lib", True),
])
def test_preload_decision(sites, tmp_path, layout, preloaded):
    glob, user, calls, _ = sites
    if layout:
        rel, _, kind = layout.partition(":")
        p = tmp_path / rel
        if kind == "file":
            p.parent.mkdir(parents=True)
            p.write_text("")
        else:
            p.mkdir(parents=True)
    assert L._setup_cuda_linux_preload() is None
    assert calls == ([{"cuda": True, "cudnn": True}] if preloaded else [])


def test_preload_failures_are_dropped(sites, tmp_path, monkeypatch):
    _, _, _, ort = sites
    (tmp_path / "user" / "nvidia" / "cudnn" / "lib").mkdir(parents=True)

    def boom(**kw):
        raise OSError("libcudnn.so.9: cannot open shared object file")

    ort.preload_dlls = boom
    L._setup_cuda_linux_preload()
    del ort.preload_dlls
    L._setup_cuda_linux_preload()
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # not installed
    L._setup_cuda_linux_preload()


def test_listing_error_reaches_caller(monkeypatch):
    def broken():
        raise RuntimeError("site folders unavailable")

    monkeypatch.setattr("site.getsitepackages", broken)
    with pytest.raises(RuntimeError, match="site folders"):
        L._setup_cuda_linux_preload()
