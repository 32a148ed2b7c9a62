// The post-processor's views of the core's own calibration and inference
// classes, so that a pipeline built from them never goes through the host
// language to post-process a frame.
#pragma once
#include <memory>

#include "nyro/calibration/calibration.hpp"
#include "nyro/inference/base.hpp"
#include "nyro/postprocess/postprocessor.hpp"

namespace nyro {

CalibrationPtr calibration_view(std::shared_ptr<Calibration> calibration);
InferencePtr inference_view(std::shared_ptr<inference::DepthInferenceBase> inference);

}  // namespace nyro
