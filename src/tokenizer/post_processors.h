// Post-processors of a tokenizer.json description: they add the special tokens around a single
// encoded sequence (templates, the Bert and Roberta forms); the byte-level one adds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zir::tok {

// One element of a single-sequence template: special tokens, or the sequence itself.
struct TemplateItem {
  bool is_sequence = false;
  std::vector<uint32_t> ids;  // special tokens only
  std::vector<std::string> tokens;
};

class PostProcessor {
 public:
  explicit PostProcessor(std::vector<TemplateItem> items);
  // Tokens added around a single sequence when special tokens are on.
  size_t added_tokens() const { return added_; }
  void process(std::vector<uint32_t>& ids, std::vector<std::string>* tokens) const;

 private:
  std::vector<TemplateItem> items_;
  size_t added_ = 0;
  size_t prefix_items_ = 0;  // items before the sequence
};

using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

}  // namespace zir::tok
