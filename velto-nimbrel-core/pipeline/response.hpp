#pragma once
// Answering the results of one-step pipelines: images (PNG files or inline
// base64), speech, embeddings and raw logits. Each stores the sequence's
// result in its group, answers when the group is complete, and marks the
// sequence finished. Each throws base::Error (the step's error).

#include "velto-nimbrel-core/dynamic_image.hpp"
#include "velto-nimbrel-core/sequence.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto_nimbrel_core::pipeline {

void send_raw_logits_response(std::vector<Sequence*>& seqs, std::vector<std::vector<tensor::Tensor>> logits);
void send_image_response(std::vector<Sequence*>& seqs, std::vector<DynamicImage> images);
void send_speech_response(std::vector<Sequence*>& seqs, std::vector<std::shared_ptr<const std::vector<float>>> pcms,
                          std::vector<std::uint64_t> rates, std::vector<std::uint64_t> channels);
void send_embedding_response(std::vector<Sequence*>& seqs, std::vector<std::vector<float>> embeddings);

// PNG encoding (fast compression, adaptive filtering) in the image's own
// colour type; throws base::Error for colour types PNG cannot hold.
std::vector<std::uint8_t> encode_png(const DynamicImage& image);
// Writes through a temporary file and a rename.
void write_png(const DynamicImage& image, const std::string& path);
// "image-generation-" + a version-4 UUID + ".png".
std::string generated_image_file_name();
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace velto_nimbrel_core::pipeline
