"""The depth pipeline: RangeChain (in pipeline.range_chain), its output and status records, and recording (MkvRecorder, CaptureDirector)."""
from .types import FramePacket, PipelineMetrics, RecordingResult, RecordingStatus
from .recorder import MkvRecorder
from .capture_director import CaptureDirector

__all__ = ["CaptureDirector", "FramePacket", "MkvRecorder", "PipelineMetrics", "RecordingResult", "RecordingStatus"]
