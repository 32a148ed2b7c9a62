"""The same work as the pipeline, as a plain sequential opencv-python program.

Reads the frames (JPEG payloads) from a .npz file the harness writes, then for every frame:
decode, split the eyes, remap both onto the canvas, semi-global matching, disparity to depth.
Prints the frames per second of the whole loop and the median decode time in microseconds.

usage: python3 bench/opencv_baseline.py FRAMES.npz CANVAS_W CANVAS_H NUM_DISPARITIES
"""
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/examples")
import stereo_scene as scene  # noqa: E402


def main(frames_path, canvas_w, canvas_h, num_disp):
    payloads = [np.frombuffer(p, np.uint8) for p in np.load(frames_path, allow_pickle=False)["payloads"]]
    eye = (scene.EYE_W, scene.EYE_H)
    K = np.array([[scene.FOCAL_PX, 0, scene.EYE_W / 2], [0, scene.FOCAL_PX, scene.EYE_H / 2], [0, 0, 1]])
    D = np.zeros(8)
    R, T = np.eye(3), np.array([-scene.BASELINE_M, 0.0, 0.0])
    scale = min(canvas_w / eye[0], canvas_h / eye[1])
    # The rectification does not depend on the baseline's length: one pair of maps serves every frame.
    R1, R2, P1, P2, _, _, _ = cv2.stereoRectify(K, D, K, D, eye, R, T, flags=cv2.CALIB_ZERO_DISPARITY, alpha=0)
    for P in (P1, P2):
        P[:2] *= scale
    size = (canvas_w, canvas_h)
    mlx, mly = cv2.initUndistortRectifyMap(K, D, R1, P1, size, cv2.CV_16SC2)
    mrx, mry = cv2.initUndistortRectifyMap(K, D, R2, P2, size, cv2.CV_16SC2)
    bs = 5
    sgbm = cv2.StereoSGBM_create(minDisparity=0, numDisparities=num_disp, blockSize=bs, P1=8 * bs * bs,
                                 P2=32 * bs * bs, disp12MaxDiff=1, uniquenessRatio=10, speckleWindowSize=100,
                                 speckleRange=2, preFilterCap=63, mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    decode_us = []
    t0 = time.perf_counter()
    for i, p in enumerate(payloads):
        td = time.perf_counter_ns()
        img = cv2.imdecode(p, cv2.IMREAD_COLOR)
        decode_us.append((time.perf_counter_ns() - td) // 1000)
        w = img.shape[1] // 2
        left = cv2.remap(img[:, :w], mlx, mly, cv2.INTER_LINEAR)
        right = cv2.remap(img[:, w:], mrx, mry, cv2.INTER_LINEAR)
        disp = sgbm.compute(cv2.cvtColor(left, cv2.COLOR_BGR2GRAY),
                            cv2.cvtColor(right, cv2.COLOR_BGR2GRAY)).astype(np.float32) / 16.0
        depth = np.zeros_like(disp)
        np.divide(P1[0, 0] * scene.baseline_at(i), disp, out=depth, where=disp > 0)
    elapsed = time.perf_counter() - t0
    print(f"fps {len(payloads) / elapsed:.6f}")
    print(f"decode_p50_us {int(np.median(decode_us))}")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
