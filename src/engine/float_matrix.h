// Two-dimensional float32 data crossing the Python boundary without Python types: a strided,
// read-only view of a caller's array (valid only during the call that received it) and an owned
// row-major matrix that a method returns.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace zir {

// A caller's two-dimensional float32 array, read in place. Strides are in bytes and may be
// negative, zero or not a multiple of 4 (views, transposes, broadcasts), so elements are read
// with memcpy rather than through a float pointer.
struct Float32MatrixView {
  const unsigned char* data = nullptr;  // address of element (0, 0)
  size_t rows = 0;
  size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // bytes from one row to the next
  std::ptrdiff_t col_stride = 0;  // bytes from one column to the next

  float at(size_t r, size_t c) const {
    float v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride,
                sizeof v);
    return v;
  }
  // Copies row r into out[0..cols).
  void copy_row(size_t r, float* out) const {
    if (col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
      if (cols > 0) std::memcpy(out, data + static_cast<std::ptrdiff_t>(r) * row_stride, cols * sizeof(float));
      return;
    }
    for (size_t c = 0; c < cols; ++c) out[c] = at(r, c);
  }
  std::vector<float> row(size_t r) const {
    std::vector<float> out(cols);
    copy_row(r, out.data());
    return out;
  }
  // All rows laid end to end.
  std::vector<float> to_row_major() const {
    std::vector<float> out(rows * cols);
    for (size_t r = 0; r < rows; ++r) copy_row(r, out.data() + r * cols);
    return out;
  }
  std::vector<std::vector<float>> to_rows() const {
    std::vector<std::vector<float>> out;
    out.reserve(rows);
    for (size_t r = 0; r < rows; ++r) out.push_back(row(r));
    return out;
  }
};

// An owned row-major matrix: data.size() == rows * cols. Given to Python as a 2-D float32 array.
struct Float32Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;
};

}  // namespace zir
