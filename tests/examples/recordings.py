"""Short recordings for the tests of the examples, made with the SDK's own recorder."""
def make_recording(path, n_frames, serial="OTHER-7", document=None):
    """A short recording of the rendered scene by the SDK's recorder (the sample's unit under
    another serial, unless `document` is given); returns `path`."""
    import sample_recording
    import stereo_scene as scene
    from nyro_camera_sdk.pipeline.recorder import MkvRecorder
    from nyro_camera_sdk.sources.types import RawFrame

    if document is None:
        document = dict(sample_recording.device_document(scene.rig_calibration()), serial_number=serial)
    rec = MkvRecorder(str(path), 2 * scene.EYE_W, scene.EYE_H, "linux_monotonic", document, lambda: 1, dict,
                      sample_recording.MODE_SLUG, source_fourcc="YUYV")
    rec.start()
    for i in range(n_frames):
        rec.feed(RawFrame(payload=scene.grey_to_yuyv(scene.render_frame(i)), pts_us=i * 33333, sequence=i + 1))
    assert rec.stop().frames == n_frames
    return path
