// Reader of the safetensors tensor-file format over a whole in-memory file: an 8-byte
// little-endian header length, a JSON header naming each tensor's element type, shape and data
// offsets, then the raw data. Every length, offset and shape product is checked against the
// buffer before use; a malformed file is an Error, never an out-of-bounds read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zir::safetensors {

// Largest JSON header accepted, in bytes.
inline constexpr uint64_t kMaxHeaderBytes = 100'000'000;

// One tensor of a parsed file. `bytes` points into the caller's buffer, which must outlive it;
// it is not necessarily aligned for the element type.
struct TensorView {
  std::string name;
  std::string dtype;          // as declared: "F32", "F16", "BF16", "I32", ...
  std::vector<size_t> shape;  // declared shape; its product fits size_t
  const uint8_t* bytes = nullptr;
  size_t byte_len = 0;
};

// Width in bytes of one element of a declared element type; nothing for an unknown name.
std::optional<size_t> dtype_size(std::string_view dtype);

// Parses a whole file held in [data, data + size). The tensors come in name order. The header's
// optional "__metadata__" entry (texts only) is accepted and not returned. Errors: a buffer
// shorter than 8 bytes, a header longer than kMaxHeaderBytes or than the buffer, a header that
// is not UTF-8 JSON of the expected form, an unknown element type, a shape whose product
// overflows, data offsets that disagree with the shape or that leave gaps, overlap or run
// outside the data section.
Result<std::vector<TensorView>> parse(const uint8_t* data, size_t size);

// A buffer aligned to at least 64 bytes holding a whole file, filled by ordinary reads (the file
// is not memory-mapped). Large buffers are anonymous memory populated up front, which costs less
// than faulting each page in during the read.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(FileBuffer&& other) noexcept { *this = std::move(other); }
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() { release(); }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Reads the file at `path` whole; the Error's message is the operating system's error text.
  // Only a regular file (symbolic links followed) of at most `max_bytes` is read: anything else
  // (a FIFO, which would block, a device such as /dev/zero, which never ends) is refused before
  // a byte is read, and so is a file that grows beyond the limit while it is read.
  static Result<FileBuffer> read(const std::string& path, size_t max_bytes);

 private:
  // Owns `capacity` bytes at `data_`; false when the memory cannot be had.
  bool allocate(size_t capacity);
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;      // bytes of file content
  size_t capacity_ = 0;  // bytes owned
  bool mapped_ = false;  // anonymous mapping (munmap) rather than aligned_alloc (free)
};

}  // namespace zir::safetensors
