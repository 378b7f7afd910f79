// Reads a tokenizer.json description into a Pipeline. Every field is type-checked; anything
// unreadable becomes an Error naming the field, never an exception or a crash.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tokenizer/pipeline.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

using json = nlohmann::json;

// depth is 0 for the top-level step and grows by one per nested Sequence, so a step at depth 33 is
// refused.
constexpr int kMaxNesting = 32;  // Sequence steps nested deeper than this are refused

// Decimal numbers are read the way the reference reader of this format reads them: the first
// 19-20 significant digits as an integer, converted to double, then scaled by one power of ten.
// That is not always the correctly rounded double (it can be one unit in the last place off),
// and Unigram segmentations with equal-score ties depend on those last bits, so plain strtod
// would give different tokens on some texts. Returns false for a number out of range.
bool parse_decimal_like_reference(const std::string& raw, double& out) {
  // Built once, on the first call, as a function-local static: table[i] is strtod's value of 10^i
  // for i from 0 to 308.
  static const double* pow10 = [] {
    static double table[309];
    for (int i = 0; i < 309; ++i) table[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return table;
  }();
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  bool negative = false;
  if (i < raw.size() && raw[i] == '-') {
    negative = true;
    ++i;
  }
  // Trace for "12.5e1": the integer digits give significand 12, the fraction digit makes it 125
  // with exponent -1, and e1 brings the exponent back to 0, so the result is 125 times pow10[0].
  uint64_t significand = 0;
  int64_t exponent = 0;
  bool overflowed = false;
  // Whether significand * 10 + d still fits in 64 bits. kMax / 10 is 1844674407370955161 and kMax
  // % 10 is 5, so at that significand digit 5 fits but 6 does not.
  auto digit_fits = [&](uint64_t d) { return !(significand >= kMax / 10 && (significand > kMax / 10 || d > kMax % 10)); };
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    uint64_t d = uint64_t(raw[i] - '0');
    if (overflowed || !digit_fits(d)) {
      overflowed = true;
      ++exponent;  // further integer digits only scale
    } else {
      significand = significand * 10 + d;
    }
  }
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      uint64_t d = uint64_t(raw[i] - '0');
      if (overflowed || !digit_fits(d)) {
        overflowed = true;  // further fraction digits are ignored
      } else {
        significand = significand * 10 + d;
        --exponent;
      }
    }
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool positive_exp = true;
    // A '+' or no sign gives a positive exponent; '-' gives a negative one.
    if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) positive_exp = raw[i++] == '+';
    int64_t e = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      e = e * 10 + (raw[i] - '0');
      if (e > std::numeric_limits<int32_t>::max()) {
        // An exponent above the int32 range gives a signed zero when the value is zero or the
        // exponent is negative. A huge positive exponent on a nonzero value is out of range.
        if (significand == 0 || !positive_exp) {
          out = negative ? -0.0 : 0.0;
          return true;
        }
        return false;
      }
    }
    exponent = positive_exp ? exponent + e : exponent - e;
  }
  // The clamp keeps the digit-count adjustments plus the written exponent within int32, so the
  // magnitude below never overflows.
  exponent = std::clamp<int64_t>(exponent, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  double f = double(significand);
  // An exponent magnitude below 309 uses a single table entry. Otherwise a negative exponent
  // divides by 1e308 and moves 308 closer to zero until it fits: -320 divides by 1e308 and then by
  // pow10[12].
  for (;;) {
    uint64_t mag = uint64_t(exponent < 0 ? -exponent : exponent);
    if (mag < 309) {
      if (exponent >= 0) {
        f *= pow10[mag];
        // A product that overflows to infinity is reported as out of range.
        if (std::isinf(f)) return false;
      } else {
        f /= pow10[mag];
      }
      break;
    }
    // Zero stays zero for any exponent, so "0e400" reads as 0.
    if (f == 0.0) break;
    if (exponent >= 0) return false;
    f /= 1e308;
    exponent += 308;
  }
  // The sign is applied last, so "-0" reads as negative zero.
  out = negative ? -f : f;
  return true;
}

// DOM builder that reads decimal numbers as above.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The base DOM builder is made with exceptions off.
  explicit DomBuilder(json& root) : json_sax_dom_parser(root, false) {}
  // sax_parse is a template on the SAX type, so this member is the one called for every decimal
  // number. Returning false stops the parse, and parse_pipeline then reports the text as not valid
  // JSON.
  bool number_float(double, const std::string& raw) {
    double value = 0.0;
    if (!parse_decimal_like_reference(raw, value)) return false;
    return json_sax_dom_parser::number_float(value, raw);
  }
};

Error bad(const std::string& what) { return Error::value("invalid tokenizer description: " + what); }

// A key set to null counts as absent, so it gets the caller's fallback. A non-object obj has no
// fields.
const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null value gives the fallback; any value that is not a boolean is an error naming
// the key.
Result<bool> get_bool(const json& obj, const char* key, bool fallback) {
  const json* v = field(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return bad(std::string(key) + " must be a boolean");
  return v->get<bool>();
}

Result<std::optional<std::string>> get_opt_string(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return bad(std::string(key) + " must be a string");
  return std::optional<std::string>(v->get<std::string>());
}

// An absent value takes the fallback; if there is none, the error names the missing key.
Result<std::string> get_string(const json& obj, const char* key, const char* fallback = nullptr) {
  auto v = get_opt_string(obj, key);
  if (!v.ok()) return v.take_error();
  if (*v) return **v;
  if (fallback) return std::string(fallback);
  return bad(std::string("missing ") + key);
}

// Accepts integers from 0 up to 0xFFFFFFFE. The all-ones 32-bit value and anything larger are
// refused, and so are non-integral numbers such as 3.0.
Result<uint32_t> as_id(const json& v, const std::string& what) {
  if (!v.is_number_integer()) return bad(what + " must be a non-negative integer");
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u >= 0xFFFFFFFFull) return bad(what + " is too large");
    return uint32_t(u);
  }
  auto i = v.get<int64_t>();
  if (i < 0 || i >= 0xFFFFFFFFll) return bad(what + " must be a non-negative integer");
  return uint32_t(i);
}

Result<size_t> get_size(const json& obj, const char* key, size_t fallback) {
  const json* v = field(obj, key);
  if (!v) return fallback;
  // A negative signed integer is refused; every integer that passes is non-negative, so reading it
  // as uint64_t keeps its value.
  if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0))
    return bad(std::string(key) + " must be a non-negative integer");
  return size_t(v->get<uint64_t>());
}

// Gives an empty string for an absent or non-string type, which the parsers report as an
// unsupported type, except parse_model, which then infers the type.
std::string type_of(const json& obj) {
  const json* t = field(obj, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string();
}

Result<std::shared_ptr<const Pattern>> get_pattern(const json& obj) {
  const json* p = field(obj, "pattern");
  if (!p || !p->is_object()) return bad("pattern must be an object with String or Regex");
  // String is checked before Regex, so an object holding both is read as a literal.
  if (const json* s = field(*p, "String")) {
    if (!s->is_string()) return bad("pattern String must be a string");
    return Pattern::literal(s->get<std::string>());
  }
  if (const json* r = field(*p, "Regex")) {
    if (!r->is_string()) return bad("pattern Regex must be a string");
    return Pattern::regex(r->get<std::string>());
  }
  return bad("pattern must have String or Regex");
}

Result<SplitBehavior> get_behavior(const json& obj, SplitBehavior fallback) {
  auto s = get_opt_string(obj, "behavior");
  if (!s.ok()) return s.take_error();
  if (!*s) return fallback;
  const std::string& b = **s;
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return bad("unknown split behavior " + b);
}

Result<NormalizerPtr> parse_normalizer(const json& j, int depth) {
  if (depth > kMaxNesting) return bad("normalizers nested too deeply");
  if (!j.is_object()) return bad("normalizer must be an object");
  std::string type = type_of(j);
  if (type == "BertNormalizer") {
    BertNormalizerConfig c;
    // Each of these three flags defaults to true when absent.
    auto clean = get_bool(j, "clean_text", true);
    auto chinese = get_bool(j, "handle_chinese_chars", true);
    auto lower = get_bool(j, "lowercase", true);
    if (!clean.ok()) return clean.take_error();
    if (!chinese.ok()) return chinese.take_error();
    if (!lower.ok()) return lower.take_error();
    c.clean_text = *clean;
    c.handle_chinese_chars = *chinese;
    c.lowercase = *lower;
    // An unset strip_accents follows lowercase.
    auto strip = get_bool(j, "strip_accents", c.lowercase);
    if (!strip.ok()) return strip.take_error();
    c.strip_accents = *strip;
    return make_bert_normalizer(c);
  }
  if (type == "Lowercase") return make_lowercase();
  if (type == "StripAccents") return make_strip_accents();
  if (type == "NFC") return make_unicode_form(UnicodeForm::NFC);
  if (type == "NFD") return make_unicode_form(UnicodeForm::NFD);
  if (type == "NFKC") return make_unicode_form(UnicodeForm::NFKC);
  if (type == "NFKD") return make_unicode_form(UnicodeForm::NFKD);
  if (type == "Strip") {
    // Both sides are stripped unless the description turns them off.
    auto left = get_bool(j, "strip_left", true);
    auto right = get_bool(j, "strip_right", true);
    if (!left.ok()) return left.take_error();
    if (!right.ok()) return right.take_error();
    return make_strip(*left, *right);
  }
  if (type == "Replace") {
    auto pattern = get_pattern(j);
    if (!pattern.ok()) return pattern.take_error();
    auto content = get_string(j, "content");
    if (!content.ok()) return content.take_error();
    return make_replace(*pattern, *content);
  }
  if (type == "Prepend") {
    auto prefix = get_string(j, "prepend");
    if (!prefix.ok()) return prefix.take_error();
    return make_prepend(*prefix);
  }
  if (type == "Sequence") {
    const json* list = field(j, "normalizers");
    if (!list || !list->is_array()) return bad("Sequence normalizer needs a normalizers list");
    std::vector<NormalizerPtr> steps;
    for (const auto& item : *list) {
      // Each step is parsed one level deeper, so the nesting limit bounds the recursion.
      auto step = parse_normalizer(item, depth + 1);
      if (!step.ok()) return step.take_error();
      steps.push_back(*step);
    }
    return make_sequence(std::move(steps));
  }
  return bad("unsupported normalizer type '" + type + "'");
}

Result<PreTokenizerPtr> parse_pre_tokenizer(const json& j, int depth) {
  if (depth > kMaxNesting) return bad("pre-tokenizers nested too deeply");
  if (!j.is_object()) return bad("pre_tokenizer must be an object");
  std::string type = type_of(j);
  if (type == "BertPreTokenizer") return make_bert_pre_tokenizer();
  if (type == "Whitespace") {
    auto p = make_whitespace();
    // make_whitespace returns a null pointer when its pattern cannot be built, and that becomes a
    // runtime error here.
    if (!p) return Error::runtime("cannot compile the white-space pattern");
    return p;
  }
  if (type == "WhitespaceSplit") return make_whitespace_split();
  if (type == "Punctuation") {
    // Punctuation defaults to Isolated, while Split below defaults to Removed.
    auto b = get_behavior(j, SplitBehavior::Isolated);
    if (!b.ok()) return b.take_error();
    return make_punctuation(*b);
  }
  if (type == "Digits") {
    auto individual = get_bool(j, "individual_digits", false);
    if (!individual.ok()) return individual.take_error();
    return make_digits(*individual);
  }
  if (type == "Split") {
    auto pattern = get_pattern(j);
    if (!pattern.ok()) return pattern.take_error();
    auto b = get_behavior(j, SplitBehavior::Removed);
    if (!b.ok()) return b.take_error();
    auto invert = get_bool(j, "invert", false);
    if (!invert.ok()) return invert.take_error();
    return make_split(*pattern, *b, *invert);
  }
  if (type == "ByteLevel") {
    auto prefix = get_bool(j, "add_prefix_space", true);
    auto regex = get_bool(j, "use_regex", true);
    if (!prefix.ok()) return prefix.take_error();
    if (!regex.ok()) return regex.take_error();
    return make_byte_level(*prefix, *regex);
  }
  if (type == "Metaspace") {
    auto rep = get_opt_string(j, "replacement");
    if (!rep.ok()) return rep.take_error();
    std::string r = *rep ? **rep : std::string("\xE2\x96\x81");
    size_t len = 0;
    // The replacement must be exactly one UTF-8 character: the length its lead byte announces must
    // equal the whole string, so "ab" (lead length 1, size 2) is refused.
    if (r.empty() || (len = utf8_len(static_cast<unsigned char>(r[0])), len != r.size()))
      return bad("Metaspace replacement must be a single character");
    char32_t c = decode_utf8(r, 0, len);
    PrependScheme scheme = PrependScheme::Always;
    auto ps = get_opt_string(j, "prepend_scheme");
    if (!ps.ok()) return ps.take_error();
    // prepend_scheme takes precedence. Only when it is absent does the older add_prefix_space
    // (default true) choose between Always and Never.
    if (*ps) {
      if (**ps == "always") scheme = PrependScheme::Always;
      else if (**ps == "first") scheme = PrependScheme::First;
      else if (**ps == "never") scheme = PrependScheme::Never;
      else return bad("unknown prepend_scheme " + **ps);
    } else {
      auto legacy = get_bool(j, "add_prefix_space", true);
      if (!legacy.ok()) return legacy.take_error();
      scheme = *legacy ? PrependScheme::Always : PrependScheme::Never;
    }
    auto split = get_bool(j, "split", true);
    if (!split.ok()) return split.take_error();
    return make_metaspace(c, scheme, *split);
  }
  if (type == "Sequence") {
    const json* list = field(j, "pretokenizers");
    if (!list || !list->is_array()) return bad("Sequence pre-tokenizer needs a pretokenizers list");
    std::vector<PreTokenizerPtr> steps;
    for (const auto& item : *list) {
      auto step = parse_pre_tokenizer(item, depth + 1);
      if (!step.ok()) return step.take_error();
      steps.push_back(*step);
    }
    return make_pre_tokenizer_sequence(std::move(steps));
  }
  return bad("unsupported pre-tokenizer type '" + type + "'");
}

Result<std::vector<std::pair<std::string, uint32_t>>> get_vocab_map(const json& j) {
  // An absent vocab gives an empty list rather than an error; entries come in the order
  // nlohmann::json iterates the object.
  const json* v = field(j, "vocab");
  std::vector<std::pair<std::string, uint32_t>> out;
  if (!v) return out;
  if (!v->is_object()) return bad("model vocab must be an object of token ids");
  out.reserve(v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto id = as_id(it.value(), "id of token '" + it.key() + "'");
    if (!id.ok()) return id.take_error();
    out.emplace_back(it.key(), *id);
  }
  return out;
}

Result<ModelPtr> parse_model(const json& j) {
  if (!j.is_object()) return bad("model must be an object");
  std::string type = type_of(j);
  if (type.empty()) {
    // Older descriptions leave the type out; the fields tell the model apart.
    const json* vocab = field(j, "vocab");
    // The checks run in this order, so a description with merges is BPE even if its vocab is a
    // list.
    if (field(j, "merges")) type = "BPE";
    else if (vocab && vocab->is_array()) type = "Unigram";
    else if (field(j, "continuing_subword_prefix") || field(j, "max_input_chars_per_word")) type = "WordPiece";
    else type = "WordLevel";
  }
  if (type == "WordPiece") {
    WordPieceConfig c;
    auto vocab = get_vocab_map(j);
    if (!vocab.ok()) return vocab.take_error();
    c.vocab = std::move(*vocab);
    // Absent fields take these defaults: "[UNK]", "##" and 100 characters.
    auto unk = get_string(j, "unk_token", "[UNK]");
    auto prefix = get_string(j, "continuing_subword_prefix", "##");
    auto max_chars = get_size(j, "max_input_chars_per_word", 100);
    if (!unk.ok()) return unk.take_error();
    if (!prefix.ok()) return prefix.take_error();
    if (!max_chars.ok()) return max_chars.take_error();
    c.unk_token = *unk;
    c.continuing_subword_prefix = *prefix;
    c.max_input_chars_per_word = *max_chars;
    return make_wordpiece(std::move(c));
  }
  if (type == "BPE") {
    BpeConfig c;
    auto vocab = get_vocab_map(j);
    if (!vocab.ok()) return vocab.take_error();
    c.vocab = std::move(*vocab);
    if (const json* merges = field(j, "merges")) {
      if (!merges->is_array()) return bad("BPE merges must be a list");
      size_t rank = 0;
      // rank counts every entry, including skipped "#version" lines, so errors name the entry's
      // 1-based position in the list. The stored merges leave the version lines out.
      for (const auto& m : *merges) {
        ++rank;
        if (m.is_string()) {
          const std::string& line = m.get_ref<const std::string&>();
          if (line.rfind("#version", 0) == 0) continue;
          size_t space = line.find(' ');
          // Exactly one space is required: "a b" passes, while "ab" and "a b c" are refused.
          if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
            return bad("BPE merge " + std::to_string(rank) + " must be two tokens separated by one space");
          c.merges.emplace_back(line.substr(0, space), line.substr(space + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
          c.merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
          return bad("BPE merge " + std::to_string(rank) + " must be a string or a pair of strings");
        }
      }
    }
    auto unk = get_opt_string(j, "unk_token");
    auto prefix = get_opt_string(j, "continuing_subword_prefix");
    auto suffix = get_opt_string(j, "end_of_word_suffix");
    auto fuse = get_bool(j, "fuse_unk", false);
    auto byte_fallback = get_bool(j, "byte_fallback", false);
    auto ignore = get_bool(j, "ignore_merges", false);
    // All fields are read first, and any error is then reported in this order: strings before
    // booleans.
    for (auto* r : {&unk, &prefix, &suffix})
      if (!r->ok()) return r->take_error();
    for (auto* r : {&fuse, &byte_fallback, &ignore})
      if (!r->ok()) return r->take_error();
    if (const json* d = field(j, "dropout")) {
      // Dropout only randomises training-time segmentations; encoding here always runs with it
      // off, but a value outside [0, 1] is still a broken description.
      if (!d->is_number() || d->get<double>() < 0.0 || d->get<double>() > 1.0) return bad("BPE dropout must lie in [0, 1]");
    }
    c.unk_token = *unk;
    c.continuing_subword_prefix = *prefix;
    c.end_of_word_suffix = *suffix;
    c.fuse_unk = *fuse;
    c.byte_fallback = *byte_fallback;
    c.ignore_merges = *ignore;
    return make_bpe(std::move(c));
  }
  if (type == "WordLevel") {
    WordLevelConfig c;
    auto vocab = get_vocab_map(j);
    if (!vocab.ok()) return vocab.take_error();
    c.vocab = std::move(*vocab);
    auto unk = get_string(j, "unk_token", "<unk>");
    if (!unk.ok()) return unk.take_error();
    c.unk_token = *unk;
    return make_wordlevel(std::move(c));
  }
  if (type == "Unigram") {
    UnigramConfig c;
    const json* vocab = field(j, "vocab");
    if (!vocab || !vocab->is_array()) return bad("Unigram vocab must be a list of [piece, score]");
    c.pieces.reserve(vocab->size());
    for (const auto& e : *vocab) {
      // A score can be any JSON number, integer or decimal; a decimal is read through the decimal
      // reader above.
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        return bad("Unigram vocab entries must be [piece, score]");
      c.pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    }
    // When unk_id is absent, the config's default is kept.
    if (const json* unk = field(j, "unk_id")) {
      auto id = as_id(*unk, "unk_id");
      if (!id.ok()) return id.take_error();
      c.unk_id = *id;
    }
    auto byte_fallback = get_bool(j, "byte_fallback", false);
    if (!byte_fallback.ok()) return byte_fallback.take_error();
    c.byte_fallback = *byte_fallback;
    return make_unigram(std::move(c));
  }
  return bad("unsupported model type '" + type + "'");
}

// A special token of a post-processor given as [token, id].
Result<TemplateItem> token_pair(const json& j, const char* key) {
  const json* v = field(j, key);
  // For example "cls": ["[CLS]", 101] gives an item with id 101 and token "[CLS]".
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string())
    return bad(std::string(key) + " must be [token, id]");
  auto id = as_id((*v)[1], key);
  if (!id.ok()) return id.take_error();
  TemplateItem item;
  item.ids = {*id};
  item.tokens = {(*v)[0].get<std::string>()};
  return item;
}

Result<std::vector<TemplateItem>> parse_template(const json& j) {
  const json* single = field(j, "single");
  if (!single) return bad("TemplateProcessing needs a single template");
  const json* specials = field(j, "special_tokens");
  // Resolves a special-token name through special_tokens; its ids and tokens lists must have the
  // same length, and they are copied in pairs.
  auto special_item = [&](const std::string& name) -> Result<TemplateItem> {
    const json* s = specials ? field(*specials, name.c_str()) : nullptr;
    if (!s || !s->is_object()) return bad("template special token '" + name + "' is not defined");
    const json* ids = field(*s, "ids");
    const json* tokens = field(*s, "tokens");
    if (!ids || !ids->is_array() || !tokens || !tokens->is_array() || ids->size() != tokens->size())
      return bad("template special token '" + name + "' needs ids and tokens of equal length");
    TemplateItem item;
    for (size_t k = 0; k < ids->size(); ++k) {
      auto id = as_id((*ids)[k], "special token id");
      if (!id.ok()) return id.take_error();
      if (!(*tokens)[k].is_string()) return bad("special token strings must be strings");
      item.ids.push_back(*id);
      item.tokens.push_back((*tokens)[k].get<std::string>());
    }
    return item;
  };
  std::vector<json> pieces;
  if (single->is_string()) {
    // "[CLS]:0 $A:0 [SEP]:0" form: pieces separated by blanks.
    const std::string& s = single->get_ref<const std::string&>();
    // Runs of blanks are skipped, so no empty pieces are produced.
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') ++i;
      size_t k = i;
      while (k < s.size() && s[k] != ' ') ++k;
      if (k > i) pieces.emplace_back(s.substr(i, k - i));
      i = k;
    }
  } else if (single->is_array()) {
    for (const auto& p : *single) pieces.push_back(p);
  } else {
    return bad("template must be a list or a string");
  }
  std::vector<TemplateItem> items;
  int sequences = 0;
  for (const auto& p : pieces) {
    std::string special;
    bool sequence = false;
    if (p.is_string()) {
      std::string s = p.get<std::string>();
      // Drops a ":type" suffix: "$A:0" becomes "$A" and "[SEP]:1" becomes "[SEP]". A colon at
      // position 0 is kept, and any string beginning with '$' is taken as the sequence.
      size_t colon = s.rfind(':');
      if (colon != std::string::npos && colon > 0) s = s.substr(0, colon);
      if (!s.empty() && s[0] == '$') sequence = true;
      else special = s;
    } else if (const json* st = field(p, "SpecialToken")) {
      const json* id = field(*st, "id");
      if (!id || !id->is_string()) return bad("template SpecialToken needs an id");
      special = id->get<std::string>();
    } else if (const json* sq = field(p, "Sequence")) {
      const json* id = field(*sq, "id");
      if (!id || !id->is_string()) return bad("template Sequence needs an id");
      // The object form names the sequence by id, and only "A" is accepted.
      if (id->get<std::string>() != "A") return bad("the single template may only hold sequence A");
      sequence = true;
    } else {
      return bad("template pieces must be SpecialToken or Sequence");
    }
    if (sequence) {
      // The sequence may appear at most once; a template without it is accepted.
      if (++sequences > 1) return bad("the single template holds the sequence more than once");
      TemplateItem item;
      item.is_sequence = true;
      items.push_back(std::move(item));
    } else {
      auto item = special_item(special);
      if (!item.ok()) return item.take_error();
      items.push_back(std::move(*item));
    }
  }
  return items;
}

// Template of one post-processor; a sequence of processors wraps each template in the next.
Result<std::vector<TemplateItem>> parse_post_processor(const json& j, int depth) {
  if (depth > kMaxNesting) return bad("post-processors nested too deeply");
  if (!j.is_object()) return bad("post_processor must be an object");
  std::string type = type_of(j);
  TemplateItem seq;
  seq.is_sequence = true;
  if (type == "TemplateProcessing") return parse_template(j);
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto cls = token_pair(j, "cls");
    if (!cls.ok()) return cls.take_error();
    auto sep = token_pair(j, "sep");
    if (!sep.ok()) return sep.take_error();
    // Gives [cls] sequence [sep], with a one-id item on each side.
    return std::vector<TemplateItem>{std::move(*cls), seq, std::move(*sep)};
  }
  // ByteLevel adds no tokens around the sequence.
  if (type == "ByteLevel") return std::vector<TemplateItem>{seq};
  if (type == "Sequence") {
    const json* list = field(j, "processors");
    if (!list || !list->is_array()) return bad("Sequence post-processor needs a processors list");
    // Starting from the bare sequence, each processor's template has its sequence slot replaced by
    // everything built so far. For Bert then ByteLevel, the result is cls seq sep; a template with
    // no sequence slot drops everything before it.
    std::vector<TemplateItem> items{seq};
    for (const auto& p : *list) {
      auto outer = parse_post_processor(p, depth + 1);
      if (!outer.ok()) return outer.take_error();
      std::vector<TemplateItem> next;
      for (auto& item : *outer) {
        if (item.is_sequence) next.insert(next.end(), items.begin(), items.end());
        else next.push_back(item);
      }
      items = std::move(next);
    }
    return items;
  }
  return bad("unsupported post-processor type '" + type + "'");
}

Result<std::vector<AddedToken>> parse_added_tokens(const json& root) {
  std::vector<AddedToken> out;
  const json* list = field(root, "added_tokens");
  if (!list) return out;
  if (!list->is_array()) return bad("added_tokens must be a list");
  for (const auto& t : *list) {
    if (!t.is_object()) return bad("added tokens must be objects");
    AddedToken a;
    auto content = get_string(t, "content");
    if (!content.ok()) return content.take_error();
    a.content = *content;
    auto special = get_bool(t, "special", false);
    if (!special.ok()) return special.take_error();
    a.special = *special;
    auto single = get_bool(t, "single_word", false);
    auto lstrip = get_bool(t, "lstrip", false);
    auto rstrip = get_bool(t, "rstrip", false);
    // Special tokens default to unnormalized and all other tokens to normalized.
    auto normalized = get_bool(t, "normalized", !a.special);
    for (auto* r : {&single, &lstrip, &rstrip, &normalized})
      if (!r->ok()) return r->take_error();
    a.single_word = *single;
    a.lstrip = *lstrip;
    a.rstrip = *rstrip;
    a.normalized = *normalized;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::shared_ptr<const Pipeline>> build(const json& root) {
  if (!root.is_object()) return bad("the top level must be an object");
  auto p = std::make_shared<Pipeline>();
  const json* model = field(root, "model");
  if (!model) return bad("missing model");
  // The model is parsed first; added tokens are built last because they need the model's ids and
  // the normalizer.
  auto m = parse_model(*model);
  if (!m.ok()) return m.take_error();
  p->model = *m;
  if (const json* n = field(root, "normalizer")) {
    auto r = parse_normalizer(*n, 0);
    if (!r.ok()) return r.take_error();
    p->normalizer = *r;
  }
  if (const json* pt = field(root, "pre_tokenizer")) {
    auto r = parse_pre_tokenizer(*pt, 0);
    if (!r.ok()) return r.take_error();
    p->pre_tokenizer = *r;
    // Offsets are tracked only when a pre-tokenizer asks for them; without one, the Pipeline
    // default stands.
    p->track_offsets = p->pre_tokenizer->needs_offsets();
  }
  if (const json* pp = field(root, "post_processor")) {
    auto r = parse_post_processor(*pp, 0);
    if (!r.ok()) return r.take_error();
    p->post = std::make_shared<PostProcessor>(std::move(*r));
  }
  if (const json* t = field(root, "truncation")) {
    if (!t->is_object()) return bad("truncation must be an object");
    // Truncation defaults to 512 tokens from the right; any direction other than Right or Left is
    // refused.
    auto max = get_size(*t, "max_length", 512);
    if (!max.ok()) return max.take_error();
    p->max_length = *max;
    auto dir = get_string(*t, "direction", "Right");
    if (!dir.ok()) return dir.take_error();
    if (*dir != "Right" && *dir != "Left") return bad("truncation direction must be Right or Left");
    p->truncate_left = *dir == "Left";
  }
  auto added = parse_added_tokens(root);
  if (!added.ok()) return added.take_error();
  if (auto st = p->added.build(*added, *p->model, p->normalizer.get()); !st.ok()) return st.take_error();
  return std::shared_ptr<const Pipeline>(std::move(p));
}

}  // namespace

Result<std::shared_ptr<const Pipeline>> parse_pipeline(std::string_view text) {
  try {
    json root;
    DomBuilder builder(root);
    // The final true makes sax_parse require the whole input to be a single JSON value, so
    // trailing text makes the parse fail.
    bool parsed = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    // A discarded root also counts as invalid, since the builder runs with exceptions off.
    if (!parsed || root.is_discarded()) return bad("not valid JSON");
    return build(root);
  } catch (const std::exception& e) {
    return bad(e.what());
  } catch (...) {
    return bad("unreadable");
  }
}

}  // namespace zir::tok
