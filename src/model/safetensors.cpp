// Safetensors parsing: a streaming (SAX) pass over the JSON header that keeps only the three
// fields per tensor, then layout checks of every tensor against the data section.
#include "model/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/weights.h"
#include "tensor/tensor.h"
#include "text/unicode.h"

namespace zir::safetensors {

namespace {

// A top-level entry under this key holds text metadata; it follows separate rules and never
// becomes a HeaderEntry.
constexpr std::string_view kMetadataKey = "__metadata__";

// Each field stays empty until the header supplies it. That lets the handler detect a repeated
// field and lets parse report a missing one by name.
struct HeaderEntry {
  std::string name;
  std::optional<std::string> dtype;
  std::optional<std::vector<uint64_t>> shape;
  std::optional<std::vector<uint64_t>> offsets;
};

// Collects the header's entries without building a JSON tree: memory stays proportional to
// what is kept, and nesting deeper than the format allows is skipped or refused as it streams.
class HeaderHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The entries are kept in header order, one per top-level key other than the metadata key, and
  // each is stored when its object closes.
  std::vector<HeaderEntry> entries;
  // Only the first failure message is kept, so the reported cause is the one that stopped the
  // parse.
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  // The library reports non-negative integers through number_unsigned, so negative and fractional
  // values arrive with no number and are refused wherever a shape or offset is expected.
  bool number_integer(number_integer_t) override { return number_value(std::nullopt); }
  bool number_unsigned(number_unsigned_t v) override { return number_value(v); }
  bool number_float(number_float_t, const string_t&) override { return number_value(std::nullopt); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  // A string is accepted in three places: as a metadata value, as a tensor's dtype, and as an
  // unknown field's value. A string inside a shape array, or standing as a whole entry, fails.
  bool string(string_t& s) override {
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && in_metadata_) return true;  // a metadata text
    if (depth_ == 2 && field_ == Field::Dtype && !in_metadata_) {
      cur_.dtype = s;
      return true;
    }
    if (depth_ == 2 && field_ == Field::Other) return true;
    return fail("unexpected text " + where());
  }

  // The first object is the header itself. The second level opens one tensor entry, which is reset
  // and named by the key just read, and an object as an unknown field's value starts skipping. Any
  // other object, such as a metadata value or a dtype, fails.
  bool start_object(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      depth_ = 2;
      if (in_metadata_) return true;
      cur_ = HeaderEntry{};
      cur_.name = root_key_;
      return true;
    }
    if (depth_ == 2 && field_ == Field::Other && !in_metadata_) {
      skip_depth_ = 1;
      return true;
    }
    return fail("unexpected object " + where());
  }

  // Closing an entry stores it unless it is the metadata object, and closing the root returns the
  // depth to 0.
  bool end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (depth_ == 2) {
      depth_ = 1;
      if (in_metadata_) {
        in_metadata_ = false;
        return true;
      }
      entries.push_back(std::move(cur_));
      return true;
    }
    depth_ = 0;
    return true;
  }

  // Only shape and data_offsets may hold an array, and only a flat one. A nested array arrives at
  // depth 3 and fails, as does an array given as a metadata value.
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 2 && !in_metadata_ && (field_ == Field::Shape || field_ == Field::Offsets)) {
      depth_ = 3;
      numbers_.clear();
      return true;
    }
    if (depth_ == 2 && field_ == Field::Other && !in_metadata_) {
      skip_depth_ = 1;
      return true;
    }
    return fail("unexpected array " + where());
  }

  // Outside skipping, this is reached only when a shape or offsets array closes, and the numbers
  // go to whichever of the two fields opened it.
  bool end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    depth_ = 2;
    if (field_ == Field::Shape) cur_.shape = std::move(numbers_);
    else cur_.offsets = std::move(numbers_);
    // The moved-from numbers_ is reset to a known empty state, ready for the next array.
    numbers_ = {};
    return true;
  }

  // Keys inside a skipped container belong to unknown data and are ignored.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (depth_ == 1) {
      // Every top-level key is recorded, the metadata key included, so a tensor named twice is
      // refused instead of yielding two entries with one name.
      if (!names_.insert(k).second) return fail("duplicate entry \"" + k + "\"");
      root_key_ = k;
      in_metadata_ = (k == kMetadataKey);
      return true;
    }
    // depth 2
    if (in_metadata_) return true;
    // The key decides what the next value means; values of any other key are ignored or skipped.
    if (k == "dtype") field_ = Field::Dtype;
    else if (k == "shape") field_ = Field::Shape;
    else if (k == "data_offsets") field_ = Field::Offsets;
    else field_ = Field::Other;
    // A field counts as repeated only once its first value has been stored, for example a second
    // "shape" key after a complete shape array.
    if ((field_ == Field::Dtype && cur_.dtype) || (field_ == Field::Shape && cur_.shape) ||
        (field_ == Field::Offsets && cur_.offsets)) {
      return fail("duplicate field \"" + k + "\" in tensor \"" + cur_.name + "\"");
    }
    return true;
  }

  // The library calls this on a syntax error, and returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = std::string("invalid JSON: ") + ex.what();
    return false;
  }

 private:
  enum class Field { Dtype, Shape, Offsets, Other };

  // Returning false makes the library stop at once.
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  // At depth 2 or deeper, root_key_ names the entry being read.
  std::string where() const {
    if (depth_ <= 1) return "at the top of the header";
    return "in entry \"" + root_key_ + "\"";
  }

  // Nulls, booleans and binary values are allowed only as values of unknown fields or inside
  // skipped containers.
  bool scalar(const char* what) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && field_ == Field::Other && !in_metadata_) return true;
    return fail(std::string("unexpected ") + what + " " + where());
  }

  // At depth 3 each number is appended to the current shape or offsets array. An empty optional
  // means a negative or fractional value, as in shape [2, -1] or [2.5].
  bool number_value(std::optional<uint64_t> v) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 3) {
      if (!v) return fail("tensor \"" + cur_.name + "\": shape and offsets must be non-negative integers");
      numbers_.push_back(*v);
      return true;
    }
    if (depth_ == 2 && field_ == Field::Other && !in_metadata_) return true;
    return fail("unexpected number " + where());
  }

  int depth_ = 0;         // 0 outside, 1 top object, 2 an entry, 3 a shape or offsets array
  size_t skip_depth_ = 0;  // >0 while inside an unknown field's container
  // This is set while the metadata entry is open; its keys and text values are accepted without
  // being stored.
  bool in_metadata_ = false;
  // This is the meaning of the value that follows the last key read at depth 2.
  Field field_ = Field::Other;
  // This is the last top-level key, which names the entry being read.
  std::string root_key_;
  HeaderEntry cur_;
  std::vector<uint64_t> numbers_;
  // These are all the top-level keys seen so far.
  std::unordered_set<std::string> names_;
};

// The value is assembled from the last byte down, so p[0] ends up lowest whatever the host's byte
// order. The bytes 10 00 00 00 00 00 00 00 give 16.
uint64_t read_le_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// A linear search over a fixed table, matching names exactly and case-sensitively.
std::optional<size_t> dtype_size(std::string_view dtype) {
  static constexpr std::pair<std::string_view, size_t> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},   {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1},
      {"I16", 2},  {"U16", 2},  {"F16", 2},  {"BF16", 2},    {"I32", 4},
      {"U32", 4},  {"F32", 4},  {"I64", 8},  {"U64", 8},     {"F64", 8},
  };
  for (const auto& [name, size] : kSizes) {
    if (name == dtype) return size;
  }
  return std::nullopt;
}

Result<std::vector<TensorView>> parse(const uint8_t* data, size_t size) {
  // This test comes before the length is read, so the eight-byte read stays inside the buffer.
  if (size < 8) {
    return Error::runtime("header too small: the file has " + std::to_string(size) +
                          " bytes, fewer than the 8-byte header length");
  }
  const uint64_t header_len = read_le_u64(data);
  // The cap is tested before the buffer comparison, so an oversized length is reported as such
  // even when the file is shorter.
  if (header_len > kMaxHeaderBytes) {
    return Error::runtime("header too large: " + std::to_string(header_len) + " bytes, the limit is " +
                          std::to_string(kMaxHeaderBytes));
  }
  // The length is compared with size - 8, which cannot wrap after the check above, rather than
  // adding 8 to a length that could be huge.
  if (header_len > size - 8) {
    return Error::runtime("invalid header length " + std::to_string(header_len) + ": the file has only " +
                          std::to_string(size - 8) + " bytes after the length");
  }
  const uint8_t* header = data + 8;
  if (!text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(header), header_len))) return Error::runtime("invalid header: not valid UTF-8");
  // Requiring '{' at byte 0 refuses an empty header and any header that is not an object,
  // including one with leading white space.
  if (header_len == 0 || header[0] != '{') {
    return Error::runtime("invalid header: it must be a JSON object starting with '{'");
  }

  HeaderHandler handler;
  const char* hbegin = reinterpret_cast<const char*>(header);
  // With strict set, the JSON value must consume the whole header, so bytes after the closing
  // brace are an error.
  bool ok = nlohmann::json::sax_parse(hbegin, hbegin + header_len, &handler,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    // A refusal by the handler carries its own message; any other failure falls back to a generic
    // one.
    return Error::runtime("invalid header: " + (handler.error.empty() ? std::string("malformed JSON") : handler.error));
  }

  const uint8_t* data_section = header + header_len;
  // This cannot underflow, because header_len was already checked against size - 8.
  const uint64_t data_len = size - 8 - header_len;

  std::vector<TensorView> views;
  views.reserve(handler.entries.size());
  // Each span holds a tensor's byte range and the index of its view, so the tiling check can name
  // the tensor.
  struct Span {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(handler.entries.size());
  // Fields are moved out of each entry, and the entry is not read again.
  for (HeaderEntry& e : handler.entries) {
    const std::string quoted = "tensor \"" + e.name + "\"";
    if (!e.dtype) return Error::runtime("invalid header: " + quoted + " has no dtype");
    if (!e.shape) return Error::runtime("invalid header: " + quoted + " has no shape");
    if (!e.offsets) return Error::runtime("invalid header: " + quoted + " has no data_offsets");
    auto width = dtype_size(*e.dtype);
    if (!width) return Error::runtime("invalid header: " + quoted + " has unknown dtype " + *e.dtype);
    if (e.offsets->size() != 2) {
      return Error::runtime("invalid header: " + quoted + " needs exactly two data_offsets");
    }
    const uint64_t begin = (*e.offsets)[0], end = (*e.offsets)[1];
    // Requiring begin <= end keeps end - begin below from wrapping.
    if (begin > end || end > data_len) {
      return Error::runtime("invalid offsets for " + quoted + ": [" + std::to_string(begin) + ", " +
                            std::to_string(end) + "] outside the data section of " + std::to_string(data_len) +
                            " bytes");
    }
    std::vector<size_t> shape(e.shape->begin(), e.shape->end());
    size_t numel = 0;
    // The element product must fit in size_t before it is multiplied by the element width.
    if (!checked_numel(shape, numel)) {
      return Error::runtime("invalid header: the shape of " + quoted + " overflows");
    }
    size_t nbytes = 0;
    // The byte range must match exactly. An F32 tensor of shape [3, 4] needs 12 * 4 = 48 bytes, so
    // offsets [0, 48] pass and [0, 50] fail.
    if (__builtin_mul_overflow(numel, *width, &nbytes) || nbytes != end - begin) {
      return Error::runtime("invalid offsets for " + quoted + ": " + std::to_string(end - begin) +
                            " bytes do not hold a " + *e.dtype + " tensor of shape " + shape_text(shape));
    }
    // The index is taken before the push, so it points at this view while views is still in header
    // order.
    spans.push_back({begin, end, views.size()});
    views.push_back(TensorView{std::move(e.name), std::move(*e.dtype), std::move(shape), data_section + begin,
                               static_cast<size_t>(end - begin)});
  }

  // The tensors must tile the data section exactly: no gap, no overlap, nothing left over.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    // A tie on begin puts the shorter range first, so a zero-length tensor at an offset is checked
    // before the tensor that fills it. In a 64-byte section, [0, 48], [48, 48], [48, 64] pass,
    // while [0, 48], [40, 64] fails at 40 as an overlap.
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  uint64_t expected = 0;
  for (const Span& s : spans) {
    if (s.begin != expected) {
      return Error::runtime("invalid offsets for tensor \"" + views[s.index].name + "\": it starts at byte " +
                            std::to_string(s.begin) + " of the data section, expected " + std::to_string(expected) +
                            " (a gap or an overlap)");
    }
    expected = s.end;
  }
  // This also catches trailing bytes after the last tensor, and a nonempty data section with no
  // tensors at all.
  if (expected != data_len) {
    return Error::runtime("invalid offsets: the tensors cover " + std::to_string(expected) +
                          " bytes of a data section of " + std::to_string(data_len) + " bytes");
  }

  // The views are sorted by name only now, because the spans above index them in header order.
  // Names are unique, so the order is total.
  std::sort(views.begin(), views.end(), [](const TensorView& a, const TensorView& b) { return a.name < b.name; });
  return views;
}

namespace {
// From this size on, the buffer is an anonymous mapping populated in one go.
constexpr size_t kPopulateThreshold = size_t{1} << 20;
}  // namespace

bool FileBuffer::allocate(size_t capacity) {
  release();
  // A mapping is tried only from the threshold on; when mmap fails, the aligned allocation below
  // is used instead.
  if (capacity >= kPopulateThreshold) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<uint8_t*>(p);
      capacity_ = capacity;
      mapped_ = true;
      return true;
    }
  }
  // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes become 128, and 0
  // becomes 64, so a zero-capacity buffer still gets a pointer.
  size_t bytes = (capacity + 63) / 64 * 64;
  if (bytes == 0) bytes = 64;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
  // capacity_ records the requested size, not the rounded one, and is 0 when the allocation
  // failed.
  capacity_ = data_ ? capacity : 0;
  mapped_ = false;
  return data_ != nullptr;
}

// munmap or free is chosen by how the memory was obtained. Afterwards the buffer is empty, and
// release may safely run again.
void FileBuffer::release() {
  if (data_) {
    if (mapped_) ::munmap(data_, capacity_);
    else std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    // This buffer's memory is freed before the other's is taken. The other is left empty, so its
    // destructor frees nothing.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Result<FileBuffer> FileBuffer::read(const std::string& path, size_t max_bytes) {
  auto os_error = [](int err) {
    return Error::runtime(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  };
  auto too_large = [&](uint64_t size) {
    return Error::runtime("file of " + std::to_string(size) + " bytes exceeds the limit of " +
                          std::to_string(max_bytes) + " bytes");
  };
  // Non-blocking, so that opening a FIFO without a writer returns at once; it is then refused
  // as not a regular file. The flag has no effect on reading a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  // The guard closes the descriptor on every return path, the error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // A directory is reported with the system's EISDIR text, while other non-regular files get a
  // plain message.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::runtime("not a regular file");
  // A negative st_size counts as 0, and the file is still read until EOF.
  const auto declared = static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (declared > max_bytes) return too_large(declared);
  // The size from fstat is a hint: the file is read until EOF (it may have changed since),
  // growing the buffer if needed, but never beyond max_bytes.
  FileBuffer buf;
  // An empty file still gets a buffer, with capacity 0, so the first loop pass goes straight to
  // the probe.
  if (!buf.allocate(static_cast<size_t>(declared))) return os_error(ENOMEM);
  size_t filled = 0;
  for (;;) {
    if (filled == buf.capacity_) {
      // Probe for data beyond what fstat promised without touching the full buffer: the common
      // case reads 0 bytes here and stops.
      uint8_t probe[4096];
      ssize_t p = ::read(fd, probe, sizeof probe);
      if (p < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (p == 0) break;
      // The total is checked against the limit before growing, so grown below is at least filled +
      // p and both copies fit.
      if (filled + static_cast<size_t>(p) > max_bytes) return too_large(filled + static_cast<size_t>(p));
      FileBuffer bigger;
      // The buffer doubles, or grows to hold the probe plus 4096 bytes, whichever is larger,
      // capped at max_bytes. With capacity 10, filled 10 and a 100-byte probe, that is max(20,
      // 4206) = 4206.
      const size_t grown = std::min(max_bytes, std::max(buf.capacity_ * 2, filled + static_cast<size_t>(p) + 4096));
      if (!bigger.allocate(grown)) return os_error(ENOMEM);
      if (filled) std::memcpy(bigger.data_, buf.data_, filled);
      std::memcpy(bigger.data_ + filled, probe, static_cast<size_t>(p));
      // The move assignment frees the old buffer.
      buf = std::move(bigger);
      filled += static_cast<size_t>(p);
      continue;
    }
    // Each read goes straight into the remaining capacity, and a short read simply loops.
    ssize_t n = ::read(fd, buf.data_ + filled, buf.capacity_ - filled);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // The content size can be smaller than the capacity when the file shrank after fstat.
  buf.size_ = filled;
  return buf;
}

}  // namespace zir::safetensors
