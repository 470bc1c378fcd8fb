#pragma once
// PyTorch checkpoints (zip archives holding a pickled dictionary of tensors),
// read by a restricted unpickler that understands tensor storage records and
// plain containers only and refuses everything else: it never runs code.

#include "platform/tensor/tensor.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tensor {

class TorchCheckpoint {
public:
    // `key`: the entry of the top dictionary that holds the tensors
    // ("state_dict"), or empty for the top dictionary itself.
    explicit TorchCheckpoint(const std::filesystem::path& path, const std::string& key = "");
    ~TorchCheckpoint();

    // Tensor names in the order of the pickled dictionary.
    const std::vector<std::string>& names() const { return names_; }
    // The named tensor (read into memory), or nothing for an unknown name.
    std::optional<Tensor> get(const std::string& name) const;

    // Where one tensor sits in the archive (defined in the reader).
    struct Record;

private:
    std::filesystem::path path_;
    std::vector<std::string> names_;
    std::map<std::string, std::shared_ptr<Record>> records_;
};

}  // namespace tensor
