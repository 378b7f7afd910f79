// Loading a caller's IDF table into a word -> IDF map, shared by the crystalline index and the
// hybrid engine.
#pragma once

#include <string>
#include <vector>

#include "common/seeded_hash.h"

namespace zir {

// Puts the first min(words, scores) pairs into `idf`: each word lower-cased, a loaded word
// replacing the map's value and a later entry of a word an earlier one. It asks the
// interruption check as it goes and loads nothing when stopped (false): the words are
// lower-cased in place first, then put in with each change recorded, and the changes are taken
// back when a question says stop, up to one last look after the last put. An exception leaves
// `idf` as it was too. The two lists are taken (and freed on the background thread) once read.
bool load_idf_table(StringMap<float>& idf, std::vector<std::string>& words, std::vector<float>& scores);

}  // namespace zir
