#pragma once
// The PII resolvers: `MetadataPIIResolver` and its `AnonymizationResult`.
// The contract (`BasePIIResolver`, retriever/pii_resolver/base.hpp) is not
// listed here; include its own header to derive from it.

#include "vexl_retrieval/retriever/pii_resolver/base.hpp"
#include "vexl_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"
