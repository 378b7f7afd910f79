// Applies a single-sequence template. Every supported post-processor reduces to one template:
// Bert and Roberta are [cls] $A [sep], byte-level is $A, and a sequence of processors nests
// their templates.
#include "tokenizer/post_processors.h"

namespace zir::tok {

PostProcessor::PostProcessor(std::vector<TemplateItem> items) : items_(std::move(items)) {
  bool seen_sequence = false;
  for (const auto& item : items_) {
    if (item.is_sequence) {
      seen_sequence = true;
    } else {
      added_ += item.ids.size();
      if (!seen_sequence) ++prefix_items_;
    }
  }
}

void PostProcessor::process(std::vector<uint32_t>& ids, std::vector<std::string>* tokens) const {
  if (added_ == 0) return;
  std::vector<uint32_t> out_ids;
  out_ids.reserve(ids.size() + added_);
  std::vector<std::string> out_tokens;
  if (tokens) out_tokens.reserve(tokens->size() + added_);
  for (const auto& item : items_) {
    if (item.is_sequence) {
      out_ids.insert(out_ids.end(), ids.begin(), ids.end());
      if (tokens)
        for (auto& t : *tokens) out_tokens.push_back(std::move(t));
      continue;
    }
    out_ids.insert(out_ids.end(), item.ids.begin(), item.ids.end());
    if (tokens) out_tokens.insert(out_tokens.end(), item.tokens.begin(), item.tokens.end());
  }
  ids.swap(out_ids);
  if (tokens) tokens->swap(out_tokens);
}

}  // namespace zir::tok
