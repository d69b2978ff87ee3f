#pragma once
// Rank fusion (FUSION_REGISTRY, Fuseable, FuseableT, FusionCallable,
// concat_fusion, passthrough_fusion, resolve_fusion_fn, rrf_fusion,
// weighted_reciprocal_rank) and the SQL utilities (format_sql_query,
// validate_query). The dictionary flattener is reached through
// vexl_retrieval/utils/dict_utils.hpp.

// TODO(fusion): add the two lines below once fusion.hpp and rank_fusion.hpp land.
// #include "vexl_retrieval/utils/fusion.hpp"
// #include "vexl_retrieval/utils/rank_fusion.hpp"
#include "vexl_retrieval/utils/sql_utils.hpp"
