#pragma once
// The retrievers of the library.

#include "vexl_retrieval/retriever/retriever.hpp"
#include "vexl_retrieval/retriever/questra_retriever.hpp"
