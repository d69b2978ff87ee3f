#pragma once
// The older SQL retrievers' package: only `BasicSQLRetriever`. Its contract
// (`BaseSQLRetriever`) is reached through its own header.

#include "vexl_retrieval/retriever/sql_retriever/basic_sql_retriever.hpp"
