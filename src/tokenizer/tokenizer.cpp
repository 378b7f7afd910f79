// Encoding of one text: added tokens are cut out, each plain segment is normalized, cut again at
// normalized added tokens, pre-tokenized and run through the model; then truncation and the
// post-processor's special tokens. Working buffers are per thread and reused across calls. A
// whole book is tokenized in one call (the crystalline index's copy does not truncate), so every
// step over the text asks the interruption check as it goes, and a stopped encoding is the
// interrupted error.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "common/interrupt.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

// Pre-tokenized pieces (words, punctuation) between two questions to the interruption check.
constexpr uint32_t kPiecesPerInterruptPoll = 4096;

struct EncodeScratch {
  std::vector<Segment> raw_segments;
  std::vector<Segment> norm_segments;
  TextBuf norm, norm_tmp;
  PieceSet pieces;
  PreTokScratch pre;
};

EncodeScratch& scratch() {
  thread_local EncodeScratch s;
  return s;
}

// is_valid_utf8 over stretches cut before a byte that starts a character (or, in text that is
// not UTF-8, after three continuation bytes), with a question to the check between them.
Status check_utf8(std::string_view text) {
  for (size_t from = 0; from < text.size();) {
    if (from > 0 && interruption_requested()) return interrupted_error();
    size_t to = std::min(text.size(), from + kTextBytesPerInterruptPoll);
    for (int k = 0; k < 3 && to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80; ++k) ++to;
    if (!is_valid_utf8(text.substr(from, to - from))) return Error::value("text is not valid UTF-8");
    from = to;
  }
  return {};
}

// Copies the segment text[seg] into the working text (with the original offset of every byte
// when tracked), in stretches with a question to the check between them.
Status load_segment(std::string_view text, const Segment& seg, TextBuf& norm) {
  norm.clear();
  norm.base = seg.begin;
  norm.s.reserve(seg.end - seg.begin);
  if (norm.track) norm.orig.reserve(seg.end - seg.begin);
  uint32_t start = seg.begin;
  for (uint32_t from = seg.begin; from < seg.end;) {
    if (from > seg.begin && interruption_requested()) return interrupted_error();
    const uint32_t to = uint32_t(std::min<size_t>(seg.end, from + kTextBytesPerInterruptPoll));
    norm.s.append(text.substr(from, to - from));
    if (norm.track) {
      for (uint32_t i = from; i < to; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) start = i;
        norm.orig.push_back(start);
      }
    }
    from = to;
  }
  return {};
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  auto pipeline = parse_pipeline(json);
  if (!pipeline.ok()) return pipeline.take_error();
  Tokenizer t;
  t.pipeline_ = *pipeline;
  t.max_length_ = t.pipeline_->max_length;
  t.truncate_left_ = t.pipeline_->truncate_left;
  return t;
}

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::runtime("cannot open tokenizer file " + path + ": " + std::strerror(errno));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return Error::runtime("cannot read tokenizer file " + path);
    return from_json(buf.str());
  } catch (const std::exception& e) {
    return Error::runtime("cannot read tokenizer file " + path + ": " + e.what());
  }
}

size_t Tokenizer::vocab_size() const {
  if (!pipeline_) return 0;
  return pipeline_->model->vocab_size() + pipeline_->added.extra_count();
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (!pipeline_) return std::nullopt;
  if (auto id = pipeline_->added.token_to_id(token)) return id;
  return pipeline_->model->token_to_id(token);
}

namespace {

// Runs an encoding: nothing but a failed allocation escapes as an exception. That one goes on to
// the caller, so that a call storing the encoding fails as a whole instead of storing a text
// without its tokens.
template <class Encode>
auto without_exceptions(Encode&& encode) -> decltype(encode()) {
  try {
    return encode();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Error::runtime(std::string("tokenizer failed: ") + e.what());
  } catch (...) {
    return Error::runtime("tokenizer failed");
  }
}

}  // namespace

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens, bool with_tokens) const {
  return without_exceptions([&] { return encode_impl(text, add_special_tokens, with_tokens, nullptr); });
}

Result<std::vector<uint32_t>> Tokenizer::encode_kept_ids(std::string_view text, TokenFilter keep) const {
  return without_exceptions([&]() -> Result<std::vector<uint32_t>> {
    auto enc = encode_impl(text, /*add_special_tokens=*/false, /*with_tokens=*/false, keep);
    if (!enc.ok()) return enc.take_error();
    return std::move(enc->ids);
  });
}

Result<Encoding> Tokenizer::encode_impl(std::string_view text, bool add_special_tokens, bool with_tokens,
                                        TokenFilter filter) const {
  if (!pipeline_) return Error::runtime("the tokenizer holds no description");
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return Error::value("text is too long to tokenize");
  if (Status st = check_utf8(text); !st.ok()) return st.take_error();
  const Pipeline& p = *pipeline_;
  Encoding enc;
  TokenSink sink{&enc.ids, with_tokens ? &enc.tokens : nullptr, filter};

  // Content tokens allowed before the special tokens are added. When the special tokens alone
  // exceed the maximum, the content is cut to nothing (the special tokens still come).
  size_t added = add_special_tokens && p.post ? p.post->added_tokens() : 0;
  std::optional<size_t> keep;
  if (max_length_ && filter == nullptr) keep = *max_length_ >= added ? *max_length_ - added : 0;
  // Cutting on the right lets encoding stop as soon as enough tokens exist.
  const size_t stop_at = keep && !truncate_left_ ? *keep : std::numeric_limits<size_t>::max();

  EncodeScratch& sc = scratch();
  sc.norm.track = sc.norm_tmp.track = p.track_offsets;
  const Normalizer* normalizer = p.normalizer.get();
  const PreTokenizer* pre_tokenizer = p.pre_tokenizer.get();
  const Model& model = *p.model;

  if (p.added.raw().empty()) {
    sc.raw_segments.assign(1, Segment{0, uint32_t(text.size()), Vocab::kNone});
  } else if (Status st = p.added.raw().split(text, sc.raw_segments); !st.ok()) {
    return st.take_error();
  }

  InterruptPoll poll(kPiecesPerInterruptPoll);
  bool done = false;
  for (const Segment& seg : sc.raw_segments) {
    if (done || enc.ids.size() >= stop_at) break;
    if (seg.token != Vocab::kNone) {
      sink.push(seg.token, text.substr(seg.begin, seg.end - seg.begin));
      if (sink.stopped) return interrupted_error();
      continue;
    }
    TextBuf& norm = sc.norm;
    if (Status st = load_segment(text, seg, norm); !st.ok()) return st.take_error();
    if (normalizer)
      if (auto st = normalizer->normalize(norm, sc.norm_tmp); !st.ok()) return st.take_error();
    if (norm.s.empty()) continue;
    if (p.added.normalized().empty()) {
      sc.norm_segments.assign(1, Segment{0, uint32_t(norm.s.size()), Vocab::kNone});
    } else if (Status st = p.added.normalized().split(norm.s, sc.norm_segments); !st.ok()) {
      return st.take_error();
    }
    for (const Segment& sub : sc.norm_segments) {
      if (enc.ids.size() >= stop_at) {
        done = true;
        break;
      }
      if (sub.token != Vocab::kNone) {
        sink.push(sub.token, std::string_view(norm.s).substr(sub.begin, sub.end - sub.begin));
        if (sink.stopped) return interrupted_error();
        continue;
      }
      sc.pieces.buf = &norm;
      sc.pieces.spans.assign(1, Span{sub.begin, sub.end});
      if (pre_tokenizer)
        if (auto st = pre_tokenizer->pre_tokenize(sc.pieces, sc.pre); !st.ok()) return st.take_error();
      const std::string& s = sc.pieces.buf->s;
      for (const Span& span : sc.pieces.spans) {
        if (span.end <= span.begin) continue;
        if (poll.should_stop()) return interrupted_error();
        if (auto st = model.tokenize(std::string_view(s).substr(span.begin, span.end - span.begin), sink); !st.ok())
          return st.take_error();
        if (sink.stopped) return interrupted_error();
        if (enc.ids.size() >= stop_at) {
          done = true;
          break;
        }
      }
      if (done) break;
    }
  }

  if (keep && enc.ids.size() > *keep) {
    if (truncate_left_) {
      size_t drop = enc.ids.size() - *keep;
      enc.ids.erase(enc.ids.begin(), enc.ids.begin() + std::ptrdiff_t(drop));
      if (with_tokens) enc.tokens.erase(enc.tokens.begin(), enc.tokens.begin() + std::ptrdiff_t(drop));
    } else {
      enc.ids.resize(*keep);
      if (with_tokens) enc.tokens.resize(*keep);
    }
  }
  if (add_special_tokens && p.post) p.post->process(enc.ids, with_tokens ? &enc.tokens : nullptr);
  return enc;
}

}  // namespace zir::tok
