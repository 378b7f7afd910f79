// Safetensors reader on hand-made buffers: well-formed files and a table of malformed ones
// (each must give an error naming the fault, never a crash), plus the weight source's lookups.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model/safetensors.h"
#include "model/weights.h"

namespace zir {
namespace {

// Builds a test file: eight bytes of header length, lowest byte first (header_len 2 gives 02
// followed by seven zero bytes), then the header text, then the data section. The length is passed
// apart from the header so that malformed cases can claim a length that disagrees with the text
// that follows.
std::vector<uint8_t> with_length(uint64_t header_len, const std::string& header, const std::string& data = "") {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(header_len >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A well-formed layout in which the stated length is exactly the header's byte count.
std::vector<uint8_t> file(const std::string& header, const std::string& data = "") {
  return with_length(header.size(), header, data);
}

// Copies each float's bytes in host byte order, four per value, so {1, 2} becomes an 8-byte data
// section for a two-element F32 tensor.
std::string floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

// The header lists z, a, e, yet the entries come back sorted by name. The metadata object is not
// an entry, and the three spaces after the JSON still count as header. The data is 24 bytes for
// z's six floats plus 4 bytes for a's four I8 values.
TEST(Safetensors, ParsesTensorsInNameOrderAndSkipsMetadata) {
  const std::string data = floats({1, 2, 3, 4, 5, 6}) + std::string(4, '\x7f');
  auto buf = file(
      R"({"__metadata__":{"format":"pt"},"z":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
      R"("a":{"dtype":"I8","shape":[4],"data_offsets":[24,28]},"e":{"dtype":"F16","shape":[0],"data_offsets":[28,28]}}   )",
      data);
  auto r = safetensors::parse(buf.data(), buf.size());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[1].name, "e");
  // A tensor with shape [0] and offsets [28, 28] is legal and holds no bytes.
  EXPECT_EQ((*r)[1].byte_len, 0u);
  const auto& z = (*r)[2];
  EXPECT_EQ(z.name, "z");
  EXPECT_EQ(z.dtype, "F32");
  EXPECT_EQ(z.shape, (std::vector<size_t>{2, 3}));
  ASSERT_EQ(z.byte_len, 24u);
  float got[6];
  std::memcpy(got, z.bytes, sizeof got);
  EXPECT_EQ(got[5], 6.0f);
  // The tensor's bytes point into the caller's buffer rather than into a copy. The data section
  // begins after the 8-byte length and the header, and z starts at offset 0 within it.
  EXPECT_EQ(z.bytes, buf.data() + 8 + (buf.size() - 8 - data.size()));
}

// A header of just {} yields no tensors, and fields the reader does not know are skipped at any
// nesting depth.
TEST(Safetensors, AcceptsEmptyHeaderAndUnknownFields) {
  auto empty = file("{}");
  auto r = safetensors::parse(empty.data(), empty.size());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->empty());

  // The scalar shape [] still needs one element's 4 bytes, which floats({7}) supplies.
  auto extra = file(R"({"t":{"extra":{"deep":[[1,{"x":null}]]},"dtype":"F32","shape":[],"data_offsets":[0,4],"n":true}})",
                    floats({7}));
  auto r2 = safetensors::parse(extra.data(), extra.size());
  ASSERT_TRUE(r2.ok()) << r2.error().message;
  ASSERT_EQ(r2->size(), 1u);
  EXPECT_TRUE((*r2)[0].shape.empty());
}

// One malformed input, paired with the part of the error message that must name its fault.
struct BadCase {
  const char* label;
  std::vector<uint8_t> buffer;
  const char* expected;  // substring of the error text
};

// f4 is the 4-byte data section for the single-element F32 tensors below. Wherever a case's
// offsets or shape disagree with it, the error expected is the one for that disagreement.
std::vector<BadCase> bad_cases() {
  const std::string f4 = floats({1});
  // The limit sits between the two length cases: 100,000,001 is refused as too large before the
  // buffer is looked at, while 100,000,000 passes that check and then fails because the buffer is
  // far shorter.
  return {
      {"empty buffer", {}, "header too small"},
      {"seven bytes", std::vector<uint8_t>(7, 0), "header too small"},
      {"header above the limit", with_length(100'000'001, "{}"), "header too large"},
      {"largest u64 length", with_length(~0ULL, "{}"), "header too large"},
      {"length past the end", with_length(64, "{}"), "invalid header length"},
      {"length at the limit but file short", with_length(100'000'000, "{}"), "invalid header length"},
      {"not UTF-8", file("{\"\xff\":1}"), "not valid UTF-8"},
      {"overlong UTF-8", file("{\"\xc0\xaf\":1}"), "not valid UTF-8"},
      {"surrogate in UTF-8", file("{\"\xed\xa0\x80\":1}"), "not valid UTF-8"},
      {"truncated UTF-8 at the end", file("{}\xe2\x82"), "not valid UTF-8"},
      {"empty header", file(""), "JSON object"},
      {"array root", file("[]"), "JSON object"},
      {"truncated JSON", file(R"({"t":{"dtype":"F32")"), "invalid JSON"},
      {"trailing garbage", file("{} x"), "invalid JSON"},
      {"entry not an object", file(R"({"t":5})"), "unexpected number"},
      {"entry is a list", file(R"({"t":[1]})"), "unexpected array"},
      {"dtype not text", file(R"({"t":{"dtype":4,"shape":[],"data_offsets":[0,0]}})"), "unexpected number"},
      {"shape not a list", file(R"({"t":{"dtype":"F32","shape":"x","data_offsets":[0,0]}})"), "unexpected text"},
      {"nested shape", file(R"({"t":{"dtype":"F32","shape":[[1]],"data_offsets":[0,0]}})"), "unexpected array"},
      {"missing dtype", file(R"({"t":{"shape":[1],"data_offsets":[0,4]}})", f4), "has no dtype"},
      {"missing shape", file(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", f4), "has no shape"},
      {"missing offsets", file(R"({"t":{"dtype":"F32","shape":[1]}})", f4), "has no data_offsets"},
      {"unknown dtype", file(R"({"t":{"dtype":"F33","shape":[1],"data_offsets":[0,4]}})", f4), "unknown dtype F33"},
      {"negative dim", file(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", f4), "non-negative integers"},
      {"fractional dim", file(R"({"t":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", f4), "non-negative integers"},
      {"dim beyond u64", file(R"({"t":{"dtype":"F32","shape":[99999999999999999999],"data_offsets":[0,4]}})", f4),
       "non-negative integers"},
      {"three offsets", file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", f4), "two data_offsets"},
      {"reversed offsets", file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", f4), "outside the data section"},
      {"offsets past the end", file(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", f4), "outside the data section"},
      {"huge offsets", file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})", f4),
       "outside the data section"},
      {"shape product overflows", file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,2],"data_offsets":[0,4]}})", f4),
       "overflows"},
      {"byte size overflows", file(R"({"t":{"dtype":"F64","shape":[2305843009213693952,2],"data_offsets":[0,4]}})", f4),
       "do not hold"},
      {"length disagrees with shape", file(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", f4), "do not hold"},
      {"overlapping tensors",
       file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", f4),
       "gap or an overlap"},
      {"gap between tensors",
       file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
            f4 + f4 + f4),
       "gap or an overlap"},
      {"data left over", file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", f4 + f4), "cover 4 bytes"},
      {"duplicate names",
       file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
            f4 + f4),
       "duplicate entry"},
      {"duplicate field", file(R"({"a":{"dtype":"F32","dtype":"F32","shape":[1],"data_offsets":[0,4]}})", f4),
       "duplicate field"},
      {"metadata not text", file(R"({"__metadata__":{"k":1}})"), "unexpected number"},
      {"metadata nested", file(R"({"__metadata__":{"k":{}}})"), "unexpected object"},
  };
}

TEST(Safetensors, RejectsMalformedFiles) {
  for (const BadCase& c : bad_cases()) {
    SCOPED_TRACE(c.label);
    // A copy sized exactly to the case, so a read past its end is caught by sanitizers.
    std::vector<uint8_t> exact(c.buffer.begin(), c.buffer.end());
    // The empty case passes a null pointer with size zero, so parse must fail on the size alone
    // without reading through the pointer.
    auto r = safetensors::parse(exact.empty() ? nullptr : exact.data(), exact.size());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

// Every proper prefix must be refused. The cuts fall inside the length field, inside the JSON, and
// inside the 10-byte data section, and each one leaves some length or offset pointing past the
// end.
TEST(Safetensors, EveryTruncationOfAValidFileFailsCleanly) {
  auto buf = file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"BF16","shape":[1],"data_offsets":[8,10]}})",
                  floats({1, 2}) + "ab");
  ASSERT_TRUE(safetensors::parse(buf.data(), buf.size()).ok());
  for (size_t n = 0; n < buf.size(); ++n) {
    std::vector<uint8_t> cut(buf.begin(), buf.begin() + n);
    EXPECT_FALSE(safetensors::parse(cut.data(), cut.size()).ok()) << "length " << n;
  }
}

// FileBuffer::read must refuse missing paths, directories, pipes, endless devices and files larger
// than the given limit, and it reports the reason in its message.
TEST(Safetensors, FileBufferReadsOnlyRegularFilesWithinTheLimit) {
  constexpr size_t kLimit = size_t{1} << 20;
  const std::string fifo = ::testing::TempDir() + "zir_filebuffer_fifo";
  ::unlink(fifo.c_str());
  // The fifo has to be refused from its file type before any blocking read could start, or this
  // test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would never return
  struct Case {
    const char* label;
    std::string path;
    size_t limit;
    const char* message_part;
  };
  const Case refused[] = {
      {"missing", "/nonexistent/dir/model.safetensors", kLimit, "No such file"},
      {"directory", "/", kLimit, "Is a directory"},
      {"fifo", fifo, kLimit, "not a regular file"},
      {"endless device", "/dev/zero", kLimit, "not a regular file"},
      {"above the limit", ZIR_SOURCE_DIR "/tests/cpp/test_safetensors.cpp", 100, "exceeds the limit of 100 bytes"},
  };
  for (const Case& c : refused) {
    auto r = safetensors::FileBuffer::read(c.path, c.limit);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.label << ": " << r.error().message;
  }
  ::unlink(fifo.c_str());
  auto self = safetensors::FileBuffer::read(ZIR_SOURCE_DIR "/tests/cpp/test_safetensors.cpp", kLimit);
  // This source file is itself a regular file well under 1 MiB, so it serves as the readable case.
  ASSERT_TRUE(self.ok());
  EXPECT_GT(self->size(), 1000u);
  // The buffer's start is expected on a 64-byte boundary, which is checked here by the address
  // modulo 64.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(self->data()) % 64, 0u);
}

// Each pp call appends a dot-separated part to the prefix, and every error from a load names the
// full dotted tensor name.
TEST(WeightSource, NamesAndShapesInErrors) {
  auto map = std::make_shared<TensorMap>();
  map->emplace("deltanet_layers.3.q_conv1d.conv.weight", Tensor::zeros({384, 4}));
  map->emplace("a.b.weight", Tensor::zeros({2, 3}));
  WeightSource root(map);

  auto ok = root.pp("a").pp("b").get({2, 3}, "weight");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // get hands out the stored tensor's data pointer, so two lookups of one name see the same
  // memory.
  EXPECT_EQ(ok->data(), map->at("a.b.weight").data());  // shared, not copied

  // The stored conv weight is [384, 4], while the load asks for [384, 1, 4]. The shape check
  // therefore fails, and the message shows both shapes in shape_text form.
  auto mismatch = DepthwiseConv1d::load(root.pp("deltanet_layers.3").pp("q_conv1d"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message,
            "shape mismatch for deltanet_layers.3.q_conv1d.conv.weight, expected: [384, 1, 4], got: [384, 4]");

  // No tensor exists under deltanet_layers.2, and the error names q_proj.weight as the tensor the
  // load reports missing.
  auto missing = DeltaNetLayer::load(root.pp("deltanet_layers.2"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "cannot find tensor deltanet_layers.2.q_proj.weight");
  // An empty shape prints as an empty pair of brackets.
  EXPECT_EQ(shape_text({}), "[]");
}

}  // namespace
}  // namespace zir
