import pytest

from calib_helpers import mono_dict, stereo_dict
from nyro_camera_sdk.calibration import Calibration


@pytest.fixture
def stereo():
    return Calibration.from_dict(stereo_dict())


@pytest.fixture
def mono():
    return Calibration.from_dict(mono_dict())
