#pragma once
// The filter extractors of the library and the models they read and produce.
// The contract (`BaseFilterExtractor`, filter_extractor/filter_extractor.hpp),
// the retriever-parameter models and `RetrieverParams` are reached through
// their own headers.

#include "vexl_retrieval/filter_extractor/lm_filter_extractor.hpp"
#include "vexl_retrieval/filter_extractor/rule_based_filter_extractor.hpp"
#include "vexl_retrieval/filter_extractor/schema.hpp"
