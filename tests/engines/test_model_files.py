"""Neural inferences from model files in the cache, fetched from a loopback server when missing."""
import http.server
import io
import os
import threading
import zipfile

import numpy as np
import pytest

import nyro_camera_sdk as sdk
from nyro_camera_sdk.inference.base import (InferenceVariant, ModelFile, NeuralMonoInferenceBase,
                                            NeuralStereoInferenceBase)
from nyro_camera_sdk.inference.registry import build_inference, register_inference

from engine_graphs import add_model, scale_model

H, W = 8, 16


def _blob(canvas):
    return np.ascontiguousarray(canvas.astype(np.float32).transpose(2, 0, 1)[None])


def _files(*files):
    return tuple(ModelFile(**f) for f in files)


class _Stereo(NeuralStereoInferenceBase):
    FILES = ()

    @classmethod
    def variants(cls):
        return (InferenceVariant(slug="v", label="v", files_to_download=_files(*cls.FILES),
                                 configurations={"input_size": (H, W), "selector_meta": {}}),)

    def preprocess(self, canvas_l, canvas_r):
        return (_blob(canvas_l), _blob(canvas_r))


@register_inference("test-add")
class AddInference(_Stereo):
    FILES = ({"slug": "test_add", "filename": "model.onnx"},)


@register_inference("test-add-zip")
class ZippedAddInference(_Stereo):
    FILES = ({"slug": "test_add_zip", "filename": "model.onnx", "archive_member": "test_add_zip.onnx"},)


@register_inference("test-add-escape")
class EscapingAddInference(_Stereo):
    FILES = ({"slug": "test_add_escape", "filename": "model.onnx", "archive_member": "../evil.onnx"},)


@register_inference("test-scale-mono")
class ScaleMonoInference(NeuralMonoInferenceBase):
    INPUT_SIZE = (H, W)

    @classmethod
    def variants(cls):
        return (InferenceVariant(slug="v", label="v", files_to_download=_files(
                    {"slug": "test_scale_onnx", "filename": "model.onnx"},
                    {"slug": "test_scale_onnx_data", "filename": "model.onnx_data"}),
                    configurations={"input_size": (H, W), "selector_meta": {}}),)

    def preprocess(self, canvas_l, canvas_r):
        return (_blob(canvas_l),)


CANVAS_L = np.full((H, W, 3), 3, np.uint8)
CANVAS_R = np.full((H, W, 3), 4, np.uint8)


@pytest.fixture
def cache(tmp_path):
    previous = sdk.get_cache_dir()
    root = tmp_path / "cache"
    sdk.set_cache_dir(root)
    sdk.set_model_url(None)
    yield root
    sdk.set_model_url(None)
    sdk.set_cache_dir(previous)


class _Server:
    """Serves `routes` (path -> bytes, or a callable taking the handler) on 127.0.0.1."""

    def __init__(self):
        self.routes = {}
        self.hits = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.hits.append(self.path)
                body = server.routes.get(self.path)
                if body is None:
                    self.send_error(404)
                elif callable(body):
                    body(self)
                else:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/models"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = _Server()
    yield s
    s.close()


def _run(inf):
    inf.warmup()
    out = inf.submit(CANVAS_L, CANVAS_R).result()
    inf.shutdown()
    return out


def _tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


def test_model_in_the_cache_warms_up_and_runs(cache):
    (cache / "test_add").mkdir(parents=True)
    add_model(cache / "test_add" / "model.onnx")
    out = _run(build_inference("test-add", "v"))
    np.testing.assert_array_equal(out, np.full((1, 3, H, W), 7, np.float32))


def test_external_data_lies_beside_the_network(cache):
    # Both files of the variant go to the folder of its first file's slug.
    folder = cache / "test_scale_onnx"
    folder.mkdir(parents=True)
    scale_model(folder / "model.onnx", dims=(1, 3, "h", "w"), factor=2.5, external=True)
    assert (folder / "model.onnx_data").is_file()
    inf = build_inference("test-scale-mono", "v")
    inf.warmup()
    assert inf._engine.input_shapes == ((1, 3, H, W),)  # INPUT_SIZE fixes the dynamic height and width
    out = inf.submit(CANVAS_L, None).result()
    inf.shutdown()
    np.testing.assert_array_equal(out, np.full((1, 3, H, W), 7.5, np.float32))


def test_missing_file_without_an_address_names_the_path(cache):
    inf = build_inference("test-add", "v")
    expected = cache / "test_add" / "model.onnx"
    with pytest.raises(RuntimeError) as e:
        inf.warmup()
    assert str(e.value).startswith(f"model file not found: {expected} ")
    assert "set_model_url" in str(e.value)
    assert _tree(cache) == []


def test_missing_file_is_fetched_from_the_address(cache, server, tmp_path):
    server.routes["/models/test_add"] = open(add_model(tmp_path / "served.onnx"), "rb").read()
    sdk.set_model_url(server.url + "/")
    assert sdk.get_model_url() == server.url
    out = _run(build_inference("test-add", "v"))
    np.testing.assert_array_equal(out, np.full((1, 3, H, W), 7, np.float32))
    assert _tree(cache) == ["test_add", "test_add/model.onnx"]
    _run(build_inference("test-add", "v"))  # now in the cache: not fetched again
    assert server.hits == ["/models/test_add"]


def _truncated(handler):
    handler.send_response(200)
    handler.send_header("Content-Length", "100000")
    handler.end_headers()
    handler.wfile.write(b"\x08" * 1000)
    handler.wfile.flush()
    handler.close_connection = True


@pytest.mark.parametrize("route, limit, says", [
    (_truncated, None, "failed"),
    (b"x" * 5000, 4096, "size limit"),
    (None, None, "HTTP 404"),
])
def test_failed_fetch_leaves_no_file(cache, server, route, limit, says):
    if route is not None:
        server.routes["/models/test_add"] = route
    sdk.set_model_url(server.url, **({"max_bytes": limit} if limit else {}))
    inf = build_inference("test-add", "v")
    with pytest.raises(RuntimeError, match=says):
        inf.warmup()
    assert _tree(cache) == ["test_add"]  # the folder, nothing in it
    with pytest.raises(RuntimeError, match="warmup"):
        inf.submit(CANVAS_L, CANVAS_R)


def _zip(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def test_only_the_named_archive_member_is_extracted(cache, server, tmp_path):
    model = open(add_model(tmp_path / "served.onnx"), "rb").read()
    server.routes["/models/test_add_zip"] = _zip({"README": b"hi", "../outside.onnx": b"bad",
                                                   "test_add_zip.onnx": model, "other/test_add_zip.onnx": b"no"})
    sdk.set_model_url(server.url)
    out = _run(build_inference("test-add-zip", "v"))
    np.testing.assert_array_equal(out, np.full((1, 3, H, W), 7, np.float32))
    assert _tree(cache) == ["test_add_zip", "test_add_zip/model.onnx"]
    assert not (tmp_path / "outside.onnx").exists()


def _tar(members, mode="w:gz"):
    import tarfile
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):  # ("link", target)
                info.type, info.linkname = tarfile.SYMTYPE, data[1]
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.mark.parametrize("pack, says", [
    (lambda model: _tar({"./test_add_zip.onnx": model}), None),
    (lambda model: _tar({"test_add_zip.onnx": model}, mode="w"), None),
    (lambda model: _tar({"test_add_zip.onnx": ("link", "/etc/passwd")}), "not a regular file"),
])
def test_tar_archives(cache, server, tmp_path, pack, says):
    model = open(add_model(tmp_path / "served.onnx"), "rb").read()
    server.routes["/models/test_add_zip"] = pack(model)
    sdk.set_model_url(server.url)
    inf = build_inference("test-add-zip", "v")
    if says:
        with pytest.raises(RuntimeError, match=says):
            inf.warmup()
        assert _tree(cache) == ["test_add_zip"]
    else:
        np.testing.assert_array_equal(_run(inf), np.full((1, 3, H, W), 7, np.float32))
        assert _tree(cache) == ["test_add_zip", "test_add_zip/model.onnx"]


def test_extracted_member_is_held_to_the_size_cap(cache, server):
    server.routes["/models/test_add_zip"] = _tar({"test_add_zip.onnx": b"\0" * 200_000})  # compresses small
    sdk.set_model_url(server.url, max_bytes=100_000)
    with pytest.raises(RuntimeError, match="exceeds the size limit"):
        build_inference("test-add-zip", "v").warmup()
    assert _tree(cache) == ["test_add_zip"]


def test_archive_without_the_member(cache, server):
    server.routes["/models/test_add_zip"] = _zip({"something_else.onnx": b"x"})
    sdk.set_model_url(server.url)
    with pytest.raises(RuntimeError, match="no member 'test_add_zip.onnx'"):
        build_inference("test-add-zip", "v").warmup()
    assert _tree(cache) == ["test_add_zip"]


def test_unsafe_archive_member_is_refused_before_fetching(cache, server):
    sdk.set_model_url(server.url)
    with pytest.raises(ValueError, match="must not contain '..'"):
        build_inference("test-add-escape", "v").warmup()
    assert server.hits == []


@pytest.mark.parametrize("url", ["http://example.com/models", "ftp://127.0.0.1/m", "file:///tmp", "nonsense"])
def test_model_address_must_be_https_or_loopback(cache, url):
    with pytest.raises(ValueError, match="model address refused"):
        sdk.set_model_url(url)
    assert sdk.get_model_url() is None
    sdk.set_model_url("https://models.example.com/nyro")
    assert sdk.get_model_url() == "https://models.example.com/nyro"


@pytest.mark.parametrize("kw", [{"max_bytes": 0}, {"timeout_s": 0}, {"timeout_s": float("nan")}])
def test_fetch_limits_must_be_positive(cache, kw):
    with pytest.raises(ValueError):
        sdk.set_model_url("https://models.example.com", **kw)


def test_engine_choice(cache):
    inf = build_inference("test-add", "v")
    assert inf.engine_choice == ("onnxruntime", "cpu")
    with pytest.raises(ValueError, match="engine must be"):
        inf.select_engine("tensorflow")
    assert inf.engine_choice == ("onnxruntime", "cpu")


@pytest.mark.skipif(os.environ.get("NYRO_SANITIZED") == "address",
                    reason="OpenVINO cannot load under the address sanitizer (RTLD_DEEPBIND)")
@pytest.mark.parametrize("inference, folder, build", [
    ("test-add", "test_add", lambda p: add_model(p, dims=(1, 3, H, W))),  # stereo graphs fix their size
    ("test-scale-mono", "test_scale_onnx", lambda p: scale_model(p, dims=(1, 3, "h", "w"), factor=2.5, external=True)),
])
def test_openvino_when_asked_for(cache, inference, folder, build):
    (cache / folder).mkdir(parents=True)
    build(cache / folder / "model.onnx")
    inf = build_inference(inference, "v")
    inf.select_engine("openvino", "CPU")
    assert inf.engine_choice == ("openvino", "CPU")
    inf.warmup()
    assert type(inf._engine).__name__ == "AccelRunner"
    assert inf._engine.input_shapes[0] == (1, 3, H, W)
    out = inf.submit(CANVAS_L, CANVAS_R).result()
    inf.shutdown()
    expected = 7.0 if inference == "test-add" else 7.5
    np.testing.assert_allclose(out, np.full((1, 3, H, W), expected, np.float32))
    assert (cache / "openvino").is_dir()  # its compiled-model cache under the cache root
