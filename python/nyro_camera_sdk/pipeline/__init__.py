from .types import FramePacket, PipelineMetrics, RecordingResult, RecordingStatus

__all__ = ["FramePacket", "PipelineMetrics", "RecordingResult", "RecordingStatus"]
