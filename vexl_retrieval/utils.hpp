#pragma once
// Rank fusion (FUSION_REGISTRY, Fuseable, FusionCallable, concat_fusion,
// passthrough_fusion, resolve_fusion_fn, rrf_fusion, weighted_reciprocal_rank;
// the fused item type is the `Fuseable` template parameter). The SQL
// utilities (format_sql_query, validate_query) have a target of their own,
// since they bring the SQL parsers: include vexl_retrieval/utils/sql_utils.hpp.
// The dictionary flattener is not part of this index either: include
// vexl_retrieval/utils/dict_utils.hpp.

#include "vexl_retrieval/utils/fusion.hpp"
#include "vexl_retrieval/utils/rank_fusion.hpp"
