#pragma once
// safetensors files: read over read-only memory maps without copying, and
// written from a name-to-tensor map.

#include "platform/tensor/tensor.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tensor {

struct SafetensorsEntry {
    std::string name;
    // The stored type name ("BF16", "F8_E4M3", "BOOL", ...); types the library
    // has no element type for (BOOL, I8, F8_E5M2, U16, U64, C64) are listed
    // with supported = false and refused when loaded.
    std::string stored_dtype;
    bool supported = true;
    DType dtype = DType::F32;
    Shape shape;
    std::size_t begin = 0;  // byte offsets within the data section
    std::size_t end = 0;
};

struct SafetensorsHeader {
    std::vector<SafetensorsEntry> entries;  // in data-offset order
    std::map<std::string, std::string> metadata;
    std::size_t data_start = 0;  // byte offset of the data section in the file
};

// Parses and checks the header of a safetensors file held in `file`
// (`size` bytes): header length within the file, JSON syntax, known dtypes,
// shapes and offsets that fit the data section. Throws base::Error.
SafetensorsHeader parse_safetensors_header(const std::byte* file, std::size_t size);

// The stored bytes of one tensor inside a mapping, for readers that convert
// or slice them themselves (every stored type, the unsupported ones too).
struct SafetensorsView {
    const SafetensorsEntry* entry = nullptr;
    const std::byte* data = nullptr;  // not aligned in general
    std::size_t bytes = 0;
    std::shared_ptr<const void> mapping;  // keeps `data` valid
    bool file_backed = false;  // `data` lies in a read-only file mapping
};

// Drops a file-backed view's whole pages from the process's resident memory
// once its bytes have been copied out; a later read maps them in again from
// the file. Other views are left alone.
void release_resident_pages(const SafetensorsView& v);

// One or more memory-mapped files (shards of one model); a name held by
// several files resolves to the last of them. A name is looked up
// in every file. Tensors share the mapping, which lives as long as any of
// them does.
class MmapedSafetensors {
public:
    explicit MmapedSafetensors(const std::filesystem::path& path);
    explicit MmapedSafetensors(const std::vector<std::filesystem::path>& paths);
    ~MmapedSafetensors();
    MmapedSafetensors(MmapedSafetensors&&) noexcept;
    MmapedSafetensors& operator=(MmapedSafetensors&&) noexcept;

    // Every tensor name: files in order, each in its data-offset order.
    std::vector<std::string> names() const;
    bool contains(std::string_view name) const;
    // The entry of `name`, or throws "cannot find tensor <name>".
    const SafetensorsEntry& entry(std::string_view name) const;
    // The stored bytes of `name`, or throws "cannot find tensor <name>".
    SafetensorsView view(std::string_view name) const;
    // A tensor viewing the mapped bytes (copied only when the bytes are not
    // aligned to the element size).
    Tensor load(std::string_view name, const Device& device = Device::cpu()) const;
    // The "__metadata__" of the first file.
    const std::map<std::string, std::string>& metadata() const;

private:
    struct File;
    std::vector<std::shared_ptr<File>> files_;
    std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> index_;  // name -> (file, entry)
};

// Loads every tensor of one file (views of the mapping).
std::map<std::string, Tensor> load_safetensors(const std::filesystem::path& path);

// Writes the tensors (names in sorted order) through a temporary file and a
// rename.
void save_safetensors(const std::map<std::string, Tensor>& tensors, const std::filesystem::path& path,
                      const std::map<std::string, std::string>& metadata = {});
// The same file as bytes.
std::string serialize_safetensors(const std::map<std::string, Tensor>& tensors,
                                  const std::map<std::string, std::string>& metadata = {});

}  // namespace tensor
