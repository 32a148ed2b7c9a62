/*
 * Supplies the defaults of the engine interface: both methods throw NotImplementedError, so an
 * engine that supports shapes or submission has to override them.
 */
#include "nyro/engines/engine.hpp"

#include "nyro/common/errors.hpp"

namespace nyro {

InferenceEngine::~InferenceEngine() = default;

std::vector<std::vector<int64_t>> InferenceEngine::input_shapes() const {
    throw NotImplementedError("input_shapes is not implemented by this engine");
}

FuturePtr InferenceEngine::submit(const std::vector<cv::Mat>&) {
    throw NotImplementedError("submit is not implemented by this engine");
}

}  // namespace nyro
