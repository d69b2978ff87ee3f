#pragma once
// The query transformers. A transformer of your own derives from
// `BaseQueryTransformer` in query_transformer/query_transformer.hpp; the
// text-to-SQL transformer has its own header.

#include "vexl_retrieval/query_transformer/many_to_one_query_transformer.hpp"
#include "vexl_retrieval/query_transformer/no_op_query_transformer.hpp"
#include "vexl_retrieval/query_transformer/one_to_many_query_transformer.hpp"
#include "vexl_retrieval/query_transformer/one_to_one_query_transformer.hpp"
