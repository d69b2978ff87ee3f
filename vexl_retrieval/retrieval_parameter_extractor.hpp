#pragma once
// The retrieval-parameter extractor of the library. The contract
// (`BaseRetrievalParameterExtractor`) and the ready-made validation rules
// (validator/default_json_rules.hpp, validator/default_pydantic_rules.hpp)
// are reached through their own headers.

#include "vexl_retrieval/retrieval_parameter_extractor/lm_based_retrieval_parameter_extractor.hpp"
