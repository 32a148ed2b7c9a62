// The engine interface behind neural inferences: built from a model path,
// `submit` takes one blob per model input and returns a pending future.
#pragma once
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/engines/future.hpp"

namespace nyro {

class InferenceEngine {
public:
    explicit InferenceEngine(std::string model_path) : model_path_(std::move(model_path)) {}
    virtual ~InferenceEngine();
    const std::string& model_path() const { return model_path_; }

    // Shapes of the model inputs, in input order.
    virtual std::vector<std::vector<int64_t>> input_shapes() const;
    virtual FuturePtr submit(const std::vector<cv::Mat>& blobs);
    virtual void shutdown() {}

private:
    std::string model_path_;
};

}  // namespace nyro
