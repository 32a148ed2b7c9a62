import logging
import pathlib
import sys

import pytest

# The calibration tests' wire-dictionary builders.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "calibration"))

LOGGER = "nyro_camera_sdk.replay_feed"


@pytest.fixture
def replay_log(caplog):
    """Records of the replay logger, every level."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def feeds():
    """Feeds made by a test; closed at its end whatever happens."""
    made = []
    yield made
    for f in made:
        f.close()
