// The parsed, immutable form of a tokenizer.json description, shared by tokenizer copies.
#pragma once

#include <optional>

#include "tokenizer/added_vocabulary.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/post_processors.h"
#include "tokenizer/pre_tokenizers.h"


namespace zir::tok {

class Pipeline {
 public:
  NormalizerPtr normalizer;        // may be null
  PreTokenizerPtr pre_tokenizer;   // may be null
  ModelPtr model;                  // never null
  PostProcessorPtr post;           // may be null
  AddedVocabulary added;
  bool track_offsets = false;      // some step needs the original offset of each piece
  // The description's own truncation setting.
  std::optional<size_t> max_length;
  bool truncate_left = false;
};

// Builds a pipeline from the text of a tokenizer.json description.
Result<std::shared_ptr<const Pipeline>> parse_pipeline(std::string_view json);

}  // namespace zir::tok
